// Writes the seeds of ssfdc_image_fuzz into a folder: tiny geometries with the
// raw image format makes of a numbered logical image, with and without the
// CIS, and a larger geometry whose image is its CIS page, padded.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ssfdc/ssfdc.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_le(Bytes& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Flags, a narrow geometry, a page index, then the image.
Bytes seed(uint8_t flags, const ssfdc::Geometry& g, uint64_t probe, const Bytes& image) {
    Bytes out = {flags};
    if (flags & 4) {
        for (uint32_t v : {g.zones, g.phys_blocks_per_zone, g.log_blocks_per_zone, g.pages_per_block})
            put_le(out, v, 4);
    } else {
        put_le(out, g.zones, 1);
        put_le(out, g.phys_blocks_per_zone, 2);
        put_le(out, g.log_blocks_per_zone, 2);
        put_le(out, g.pages_per_block, 1);
    }
    put_le(out, probe, 8);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

Bytes formatted(const ssfdc::Geometry& g, ssfdc::FormatOptions o) {
    Bytes logical(g.logical_size());
    for (std::size_t i = 0; i < logical.size(); ++i) logical[i] = uint8_t(i / 512 * 3 + i);
    return *ssfdc::format(logical, g, o);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const ssfdc::Geometry tiny{1, 4, 3, 2}, two_zones{2, 3, 2, 1};
    const auto cis = ssfdc::cis_page();
    const std::vector<Bytes> seeds = {
        seed(3, tiny, 0, formatted(tiny, {1, 1})),
        seed(0, tiny, 7, formatted(tiny, {0, 0})),
        seed(1, two_zones, 99, formatted(two_zones, {1, 0})),
        seed(2 | 4, two_zones, ~0ull, formatted(two_zones, {0, 1})),
        seed(3 | 8, {1, 64, 60, 32}, 0, Bytes(cis.begin(), cis.end())),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(i), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
    }
    return 0;
}
