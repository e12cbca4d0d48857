#include "jit/worker.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "jit/ir.h"

namespace sh4_jit::worker {

namespace {

std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return n.count() < 0 ? 0 : static_cast<std::uint64_t>(n.count());
}

bool dump_requested(const region::Region& region) {
    const std::optional<std::uint32_t> at = disasm_address(std::getenv("SH4_JIT_DISASM"));
    if (!at) return false;
    for (const region::Unit& u : region.units)
        for (const discover::StepInfo& s : u.steps)
            if (s.address == *at) return true;
    return false;
}

}  // namespace

std::optional<std::uint32_t> disasm_address(const char* text) {
    if (!text) return std::nullopt;
    std::string_view s(text);
    if (s.starts_with("0x")) s.remove_prefix(2);
    if (s.starts_with("+")) s.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 0xFFFFFFFFu) return std::nullopt;
    return std::uint32_t(v);
}

kwo::Result<Built> build(codegen::Module& module, codegen::StepFunc, const std::string& name,
                         const region::Region& region, bool count_leaves, std::uint64_t region_hot, bool profile,
                         bool block_timing) {
    const auto start = std::chrono::steady_clock::now();
    if (kwo::Status s = module->declare(name); !s) return std::unexpected(s.error());
    const unsigned slack = block_timing ? 0 : 2;

    codegen::Compiled first;
    {
        ir::Function dry(*module, false);
        first = codegen::emit_region(dry, region, count_leaves, region_hot, slack, nullptr, 0, 0);
    }
    Built built;
    if (profile) built.exit_counts.assign(first.exit_kinds.size(), 0);

    const bool dump = dump_requested(region);
    ir::Function f(*module, dump);
    const std::uint64_t cached = first.touch.read | first.touch.wrote;
    const codegen::Compiled second =
        codegen::emit_region(f, region, count_leaves, region_hot, slack,
                             profile ? built.exit_counts.data() : nullptr, cached, first.touch.wrote);
    if (second.touch != first.touch || second.exit_kinds != first.exit_kinds)
        return kwo::fail("register accesses differ between emissions: %s and %s", first.touch.debug().c_str(),
                         second.touch.debug().c_str());
    if (dump) std::fprintf(stderr, "jit disasm: IR\n%s\n", f.text().c_str());
    kwo::Result<std::uint64_t> code = module->define(f);
    if (!code) return std::unexpected(code.error());
    if (dump) {
        const std::string listing = f.listing();
        std::fprintf(stderr, "jit disasm: host code\n%s\n", listing.empty() ? "(none)" : listing.c_str());
    }
    built.exit_kinds = std::move(first.exit_kinds);
    built.code = reinterpret_cast<Code>(*code);
    built.compile_nanos = nanos_since(start);
    return built;
}

}  // namespace sh4_jit::worker
