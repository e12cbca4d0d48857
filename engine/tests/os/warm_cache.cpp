// Fills the engine tests' shared cache folder (argument 1) with the boot
// snapshots of the standard packages: nq plain, MD-1 and MD-2, and base
// plain, all booted for the tests' boot length, and the compiler's hot files
// of nq and base. The tests copy the folder, so none of them boots or learns
// unless it means to.
#include <cstdio>

#include "os_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine-os-warm CACHE_DIR\n");
        return 2;
    }
    const engine_os::fs::path cache = argv[1];
    struct Case {
        const char* package;
        uint8_t card;
    };
    // The plain starts also leave the compiler's hot file, so that no test
    // that copies the folder makes a learning run.
    const Case cases[] = {
        {"nq", kwo_engine::CardMode::MD1}, {"nq", kwo_engine::CardMode::MD2}, {"nq", 0}, {"base", 0}};
    for (const Case& c : cases) {
        if (!testos::have_package(c.package)) {
            std::printf("no package %s: the tests that need it skip\n", c.package);
            continue;
        }
        auto config =
            engine_os::config_for(testos::package_zip(c.package), cache, kwo_engine::CardMode{c.card});
        auto handle = kwo_engine::Engine::start(config);
        if (!handle) {
            std::fprintf(stderr, "%s: %s\n", c.package, handle.error().display().c_str());
            return 1;
        }
        const auto status = engine_os::wait_started(*handle);
        std::printf("%s card %u: %s\n", c.package, unsigned(c.card), engine_os::describe(status).c_str());
        if (!std::holds_alternative<kwo_engine::Running>(status)) return 1;
    }
    return 0;
}
