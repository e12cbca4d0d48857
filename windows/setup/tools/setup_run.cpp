// setup-run: what the setup tools' tests need from inside wine, one command
// per run, one line per item on standard output (flushed after every line).
//
//   setup-run windows [TEXT]
//       every visible top-level window whose text begins with TEXT:
//         window PID "TEXT" client=X,Y,W,H          (the client area on the screen)
//       then per child window, in the window's client coordinates:
//         control ID CLASS "TEXT" rect=X,Y,W,H visible=0|1 enabled=0|1
//       with checked=N for buttons and pos=N min=A max=B thumb=X,Y,W,H for
//       track bars.
//   setup-run cpl FILE MSG...
//       loads the applet FILE and sends it each MSG in order: init, getcount,
//       inquire:N, dblclk:N, startwparms:N (the wide form, empty
//       parameters), stop:N, exit, raw:M:N; prints "MSG N R" (N 0 where the
//       message has none; raw prints "raw M N R"); inquire adds
//       "icon=I name=N info=F data=D" from a CPLINFO filled with 0xCC first.
//   setup-run procs NAME
//       "proc PID NAME" for every process whose file name is NAME.
//   setup-run plug
//       plugs one unit on the kernel tests' bus: "plugged N STATUS".
//   setup-run hold
//       answers "windows [TEXT]" lines of standard input as the command
//       does, each answer ending in "done", until the input ends: a test's
//       keeper, so that the wineserver it started serves every program of the
//       test and ends with the keeper (taking wine's own processes along).
#include <windows.h>
#include <commctrl.h>
#include <cpl.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

namespace {

void Line(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fflush(stdout);
}

// `text` in double quotes, with '"', '\' and line breaks escaped.
void Quoted(const char* text, char* out, size_t capacity) {
    size_t at = 0;
    auto put = [&](char c) {
        if (at + 1 < capacity) {
            out[at++] = c;
        }
    };
    put('"');
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\') {
            put('\\');
            put(*c);
        } else if (*c == '\n') {
            put('\\');
            put('n');
        } else if (*c != '\r') {
            put(*c);
        }
    }
    put('"');
    out[at] = 0;
}

// A window's text, asked of its own thread (another process's controls keep
// theirs there).
void WindowText(HWND window, char* text, int capacity) {
    DWORD_PTR length = 0;
    text[0] = 0;
    if (SendMessageTimeoutA(window, WM_GETTEXT, capacity, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                            &length)) {
        text[length < static_cast<DWORD_PTR>(capacity) ? length : capacity - 1] = 0;
    }
}

// A track bar's thumb, in its own client coordinates: the rectangle is asked
// for through memory of the bar's process.
bool ThumbRect(HWND bar, RECT& rect) {
    DWORD pid = 0;
    GetWindowThreadProcessId(bar, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) {
        return false;
    }
    bool ok = false;
    void* remote = VirtualAllocEx(process, nullptr, sizeof rect, MEM_COMMIT, PAGE_READWRITE);
    if (remote) {
        DWORD_PTR ignored;
        SIZE_T read = 0;
        ok = SendMessageTimeoutA(bar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG, 5000,
                                 &ignored) &&
             ReadProcessMemory(process, remote, &rect, sizeof rect, &read) && read == sizeof rect;
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return ok;
}

struct Listing {
    HWND top;
};

BOOL CALLBACK ListControl(HWND control, LPARAM l) {
    const HWND top = reinterpret_cast<Listing*>(l)->top;
    if (GetAncestor(control, GA_PARENT) != top) {
        return TRUE;  // only the window's own children
    }
    char class_name[64], text[1024], quoted[2100];
    GetClassNameA(control, class_name, sizeof class_name);
    WindowText(control, text, sizeof text);
    Quoted(text, quoted, sizeof quoted);
    RECT rect;
    GetWindowRect(control, &rect);
    MapWindowPoints(HWND_DESKTOP, top, reinterpret_cast<POINT*>(&rect), 2);
    char extra[160] = "";
    if (lstrcmpiA(class_name, "Button") == 0) {
        DWORD_PTR checked = 0;
        SendMessageTimeoutA(control, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &checked);
        snprintf(extra, sizeof extra, " checked=%d", static_cast<int>(checked));
    } else if (lstrcmpiA(class_name, TRACKBAR_CLASSA) == 0) {
        DWORD_PTR pos = 0, low = 0, high = 0;
        SendMessageTimeoutA(control, TBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000, &pos);
        SendMessageTimeoutA(control, TBM_GETRANGEMIN, 0, 0, SMTO_ABORTIFHUNG, 5000, &low);
        SendMessageTimeoutA(control, TBM_GETRANGEMAX, 0, 0, SMTO_ABORTIFHUNG, 5000, &high);
        RECT thumb = {};
        if (ThumbRect(control, thumb)) {
            MapWindowPoints(control, top, reinterpret_cast<POINT*>(&thumb), 2);
        }
        snprintf(extra, sizeof extra, " pos=%d min=%d max=%d thumb=%ld,%ld,%ld,%ld", static_cast<int>(pos),
                 static_cast<int>(low), static_cast<int>(high), thumb.left, thumb.top, thumb.right - thumb.left,
                 thumb.bottom - thumb.top);
    }
    Line("control %d %s %s rect=%ld,%ld,%ld,%ld visible=%d enabled=%d%s\n", GetDlgCtrlID(control), class_name, quoted,
         rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, IsWindowVisible(control) ? 1 : 0,
         IsWindowEnabled(control) ? 1 : 0, extra);
    return TRUE;
}

struct WindowSearch {
    const char* prefix;
};

BOOL CALLBACK ListWindow(HWND window, LPARAM l) {
    const char* prefix = reinterpret_cast<WindowSearch*>(l)->prefix;
    if (!IsWindowVisible(window)) {
        return TRUE;
    }
    char text[1024], quoted[2100];
    WindowText(window, text, sizeof text);
    if (strncmp(text, prefix, strlen(prefix)) != 0) {
        return TRUE;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    RECT client;
    GetClientRect(window, &client);
    MapWindowPoints(window, HWND_DESKTOP, reinterpret_cast<POINT*>(&client), 2);
    Quoted(text, quoted, sizeof quoted);
    Line("window %lu %s client=%ld,%ld,%ld,%ld\n", pid, quoted, client.left, client.top, client.right - client.left,
         client.bottom - client.top);
    Listing listing = {window};
    EnumChildWindows(window, ListControl, reinterpret_cast<LPARAM>(&listing));
    return TRUE;
}

int Windows(const char* prefix) {
    WindowSearch search = {prefix};
    EnumWindows(ListWindow, reinterpret_cast<LPARAM>(&search));
    return 0;
}

int Applet(int count, char** messages) {
    HMODULE module = LoadLibraryA(messages[0]);
    auto applet = module ? reinterpret_cast<APPLET_PROC>(GetProcAddress(module, "CPlApplet")) : nullptr;
    if (!applet) {
        Line("cpl cannot load %s (%lu)\n", messages[0], GetLastError());
        return 1;
    }
    for (int i = 1; i < count; ++i) {
        char name[32] = "";
        long n = 0, m = 0;
        const char* colon = strchr(messages[i], ':');
        const size_t length = colon ? static_cast<size_t>(colon - messages[i]) : strlen(messages[i]);
        if (length >= sizeof name) {
            Line("cpl unknown message %s\n", messages[i]);
            return 2;
        }
        memcpy(name, messages[i], length);
        if (colon) {
            n = strtol(colon + 1, nullptr, 0);
        }
        if (strcmp(name, "init") == 0) {
            Line("init 0 %ld\n", applet(nullptr, CPL_INIT, 0, 0));
        } else if (strcmp(name, "getcount") == 0) {
            Line("getcount 0 %ld\n", applet(nullptr, CPL_GETCOUNT, 0, 0));
        } else if (strcmp(name, "inquire") == 0) {
            CPLINFO info;
            memset(&info, 0xCC, sizeof info);
            const LONG r = applet(nullptr, CPL_INQUIRE, n, reinterpret_cast<LPARAM>(&info));
            Line("inquire %ld %ld icon=%d name=%d info=%d data=%ld\n", n, r, info.idIcon, info.idName, info.idInfo,
                 static_cast<long>(info.lData));
        } else if (strcmp(name, "dblclk") == 0) {
            Line("dblclk %ld %ld\n", n, applet(nullptr, CPL_DBLCLK, n, 0));
        } else if (strcmp(name, "startwparms") == 0) {
            Line("startwparms %ld %ld\n", n, applet(nullptr, CPL_STARTWPARMSW, n, reinterpret_cast<LPARAM>(L"")));
        } else if (strcmp(name, "stop") == 0) {
            Line("stop %ld %ld\n", n, applet(nullptr, CPL_STOP, n, 0));
        } else if (strcmp(name, "exit") == 0) {
            Line("exit 0 %ld\n", applet(nullptr, CPL_EXIT, 0, 0));
        } else if (strcmp(name, "raw") == 0 && colon && strchr(colon + 1, ':')) {
            m = n;
            n = strtol(strchr(colon + 1, ':') + 1, nullptr, 0);
            Line("raw %ld %ld %ld\n", m, n, applet(nullptr, static_cast<UINT>(m), n, 0));
        } else {
            Line("cpl unknown message %s\n", messages[i]);
            return 2;
        }
    }
    return 0;
}

int Processes(const char* name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 1;
    }
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (lstrcmpiA(entry.szExeFile, name) == 0) {
            Line("proc %lu %s\n", entry.th32ProcessID, entry.szExeFile);
        }
    }
    CloseHandle(snapshot);
    return 0;
}

int Plug() {
    HANDLE bus = CreateFileW(L"\\\\.\\TvkdTestBus", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (bus == INVALID_HANDLE_VALUE) {
        Line("plug: no test bus (%lu)\n", GetLastError());
        return 1;
    }
    ULONG reply[2] = {0, 0};
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(bus, 0x00222000, nullptr, 0, reply, sizeof reply, &bytes, nullptr);
    CloseHandle(bus);
    if (!ok || bytes != sizeof reply) {
        Line("plug: refused (%lu)\n", GetLastError());
        return 1;
    }
    Line("plugged %lu %lu\n", reply[0], reply[1]);
    return 0;
}

// Serves "windows [TEXT]" lines from standard input, each answer ending in a
// line "done", until the input ends.
int Hold() {
    char line[1024];
    int length = 0;
    char c;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr) && read == 1) {
        if (c == '\r') {
            continue;
        }
        if (c != '\n') {
            if (length < static_cast<int>(sizeof line) - 1) {
                line[length++] = c;
            }
            continue;
        }
        line[length] = 0;
        length = 0;
        if (strncmp(line, "windows", 7) == 0 && (line[7] == 0 || line[7] == ' ')) {
            Windows(line[7] ? line + 8 : "");
        }
        Line("done\n");
    }
    return 0;
}

int Usage() {
    fprintf(stderr, "usage: setup-run windows [TEXT] | cpl FILE MSG... | procs NAME | plug | hold\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "windows") == 0 && argc <= 3) {
        return Windows(argc == 3 ? argv[2] : "");
    }
    if (argc >= 3 && strcmp(argv[1], "cpl") == 0) {
        return Applet(argc - 2, argv + 2);
    }
    if (argc == 3 && strcmp(argv[1], "procs") == 0) {
        return Processes(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "plug") == 0) {
        return Plug();
    }
    if (argc == 2 && strcmp(argv[1], "hold") == 0) {
        return Hold();
    }
    return Usage();
}
