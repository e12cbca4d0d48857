// mme-run-check NAME...: runs mme-run.exe (beside it) on NAME.mme for each
// name and compares what it prints with NAME.out line by line (its exit code
// too: "exit N" as the expected file's last line). The name "counter" is the
// attach counter across processes instead: with one unit, two harnesses that
// stay loaded each count 4 devices, a third 1, and after one of the first two
// ends a new one 4 again. Prints one line per check, then "N passed, M
// failed".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "windows/kernel/wine/test_output.h"

namespace {

using namespace tvkd_wine;

// Keeps the trailing backslash, so callers append a bare file name: "C:\t\run.exe" gives "C:\t\".
std::string Folder() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text = path;
    return text.substr(0, text.rfind('\\') + 1);
}

// Reads in binary and drops the carriage returns itself, so files with either kind of line end
// compare equal. A file that can't be opened reads as empty text.
std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string all = text.str();
    std::string clean;
    for (char c : all) {
        if (c != '\r') clean += c;
    }
    return clean;
}

// A final line end adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// mme-run.exe on a script, its standard output into a file; the process.
HANDLE Start(const std::string& script, const std::string& output) {
    // The handle has to be inheritable, and CreateProcessA called with TRUE for inheritance, or
    // the child could not write to the file.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // Sharing lets WaitForCount read the file while the child still writes it; CREATE_ALWAYS
    // empties it, so no count from an earlier run is found.
    HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = "\"" + Folder() + "mme-run.exe\" \"" + script + "\"";
    // CreateProcessA takes a writable, zero-terminated command line, hence the copy into a vector.
    std::vector<char> line(command.begin(), command.end());
    line.push_back(0);
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
    // The child has its own inherited handle; this process no longer needs one.
    CloseHandle(out);
    if (!started) return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

// Takes over the handle and closes it. A process that could not be started gives 99, and one still
// running after 240 seconds is ended with 98, so neither passes for a clean exit 0.
DWORD Finish(HANDLE process) {
    DWORD code = 99;
    if (!process) return code;
    if (WaitForSingleObject(process, 240000) != WAIT_OBJECT_0) TerminateProcess(process, 98);
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

void CompareRun(const std::string& name) {
    std::string folder = Folder();
    std::string got_path = folder + name + ".got";
    DWORD code = Finish(Start(folder + name + ".mme", got_path));
    std::vector<std::string> got = Lines(ReadText(got_path));
    // The exit code becomes the last line of the output, so it is compared like the others.
    got.push_back("exit " + std::to_string(code));
    std::vector<std::string> expected = Lines(ReadText(folder + name + ".out"));
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    if (at == got.size() && at == expected.size()) {
        check(true, Text(name.c_str()) << ": " << static_cast<long>(expected.size()) << " lines as expected");
        return;
    }
    std::string want = at < expected.size() ? expected[at] : "(the end)";
    std::string have = at < got.size() ? got[at] : "(the end)";
    check(false, Text(name.c_str()) << ": line " << static_cast<long>(at + 1));
    print(Text("  expected: ") << want.c_str());
    print(Text("  got:      ") << have.c_str());
}

// The count a harness printed, once it has ("numdevs wod N"), or -1.
int CountPrinted(const std::string& path) {
    for (const std::string& line : Lines(ReadText(path))) {
        // rfind from position 0 tests for the prefix alone; the 12 skipped characters are its
        // length.
        if (line.rfind("numdevs wod ", 0) == 0) return std::atoi(line.c_str() + 12);
    }
    return -1;
}

// Polls every 20 ms for about two minutes at most and gives -1 if no count turns up.
int WaitForCount(const std::string& path, HANDLE process) {
    for (int waited = 0; waited < 120000; waited += 20) {
        int count = CountPrinted(path);
        if (count >= 0) return count;
        // The process may have printed between the read above and its end, so the file is read
        // once more.
        if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return CountPrinted(path);
        Sleep(20);
    }
    return -1;
}

void Counter() {
    std::string folder = Folder();
    // The stream is closed when the lambda returns, so the script is complete on disk before Start
    // runs it.
    auto script = [&](const char* name, const char* release) {
        std::string path = folder + name + ".mme";
        std::ofstream file(path);
        file << "units 1\nload\nnumdevs wod\n";
        if (release) file << "hold " << folder << release << "\n";
        return path;
    };
    // A release file left from an earlier run would let a harness go before the others have
    // counted.
    DeleteFileA((folder + "release-a").c_str());
    DeleteFileA((folder + "release-b").c_str());
    HANDLE a = Start(script("counter-a", "release-a"), folder + "counter-a.got");
    // Waiting for the count proves that the first harness has loaded the driver before the second
    // starts.
    int count_a = WaitForCount(folder + "counter-a.got", a);
    HANDLE b = Start(script("counter-b", "release-b"), folder + "counter-b.got");
    int count_b = WaitForCount(folder + "counter-b.got", b);
    // Runs to its end while both holders are still loaded, which makes it the third process.
    DWORD code_c = Finish(Start(script("counter-c", nullptr), folder + "counter-c.got"));
    int count_c = CountPrinted(folder + "counter-c.got");
    // The file's existence is the signal; it stays empty.
    CloseHandle(CreateFileA((folder + "release-a").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // The first harness must be gone before the next one starts, or that one would again be the
    // third.
    DWORD code_a = Finish(a);
    DWORD code_d = Finish(Start(script("counter-d", nullptr), folder + "counter-d.got"));
    int count_d = CountPrinted(folder + "counter-d.got");
    CloseHandle(CreateFileA((folder + "release-b").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD code_b = Finish(b);
    // Checked after both holders have finished, so a failure leaves no harness waiting.
    check(count_a == 4 && count_b == 4, Text("two harnesses loaded at once each count 4 devices (")
                                            << count_a << ", " << count_b << ")");
    check(count_c == 1 && code_c == 0, Text("a third counts the one unit (") << count_c << ")");
    check(count_d == 4 && code_a == 0 && code_d == 0 && code_b == 0,
          Text("after the first ended, a new one counts 4 again (") << count_d << ")");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "counter") == 0) {
            Counter();
        } else {
            CompareRun(argv[i]);
        }
    }
    print(Text() << static_cast<long>(passed) << " passed, " << static_cast<long>(failed) << " failed");
    return failed ? 1 : 0;
}
