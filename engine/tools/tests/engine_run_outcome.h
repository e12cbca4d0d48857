#pragma once
// kwo-engine-run (KWO_ENGINE_RUN_EXE) run with arguments, as its tests and its
// benchmark run it: the tool's output and exit status, and the lines of its
// report by key.
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace engine_run_outcome {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error
    // The rest of each line starting with `key` and a blank.
    std::vector<std::string> lines(const std::string& key) const {
        std::vector<std::string> out;
        std::istringstream in(output);
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(key + " ")) out.push_back(l.substr(key.size() + 1));
        return out;
    }
    // The first of them; empty when none.
    std::string line(const std::string& key) const {
        const auto all = lines(key);
        return all.empty() ? "" : all.front();
    }
    // The values of the "stats" line by name, in their order.
    std::vector<std::pair<std::string, uint64_t>> stats() const {
        std::vector<std::pair<std::string, uint64_t>> out;
        std::istringstream in(line("stats"));
        for (std::string field; in >> field;) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            out.emplace_back(field.substr(0, eq), std::stoull(field.substr(eq + 1)));
        }
        return out;
    }
};

inline Outcome run(const std::string& args) {
    Outcome r;
    FILE* pipe = popen((std::string(KWO_ENGINE_RUN_EXE) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) r.output += buffer;
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace engine_run_outcome
