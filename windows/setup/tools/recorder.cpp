// A stand-in for a started program: appends its command line, one line per
// start, to recorder.txt in its own folder, then stays until the file
// recorder.release appears there (at most five minutes), so that a test
// counts the starts among the running processes.
#include <windows.h>

extern "C" void RecorderEntry() {

    char path[MAX_PATH + 16];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    while (length > 0 && path[length - 1] != '\\') {
        --length;
    }
    lstrcpyA(path + length, "recorder.txt");
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        const char* line = GetCommandLineA();
        DWORD written;
        WriteFile(file, line, lstrlenA(line), &written, nullptr);
        WriteFile(file, "\r\n", 2, &written, nullptr);
        CloseHandle(file);
    }
    lstrcpyA(path + length, "recorder.release");
    // Waiting for messages tells a WinExec caller that the program is up
    // (WinExec waits until then, up to 30 s).
    MSG message;
    for (int i = 0; i < 6000 && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; ++i) {
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    ExitProcess(0);
}
