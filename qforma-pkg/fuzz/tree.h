#pragma once
// A small folder tree spelled as bytes, for the folder target and its seeds.
//
//   byte 0      bit 0: the package path is a symbolic link to the folder
//   then nodes, each:
//     kind      bits 0-1: 0 file, 1 folder, 2 symbolic link, 3 sparse file one
//               byte larger than its member kind may be
//     parent    the folder it goes in: 0 the package folder, i the i-th folder node
//     name      n < 0x80: NAMES[n % count], then a byte whose bit (i % 8) flips
//               the case of character i; n >= 0x80: 1 + (n & 0x1F) bytes of name
//               ('/' and NUL read as '_', "." and ".." as "_")
//     file      a 2-byte little-endian length, then the contents (cut at the end of input)
//     link      the node it points to: an earlier node, or none (a dangling link)
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qforma-pkg/package.h"

namespace fuzz::tree {

using qforma_pkg::Bytes;

enum class Kind : uint8_t { File = 0, Folder = 1, Link = 2, Oversize = 3 };

struct Node {
    Kind kind = Kind::File;
    std::size_t parent = 0;  // 0: the package folder; i: the i-th folder node
    std::string name;
    Bytes contents;          // File
    std::size_t target = 0;  // Link: an earlier node's index, or the link's own index (dangling)
};

struct Tree {
    bool through_link = false;
    std::vector<Node> nodes;
};

inline constexpr std::size_t MAX_NODES = 48;

// clang-format off
inline constexpr std::array<std::string_view, 18> NAMES = {
    "Q-Forma.rom", "Q-FormaDiskImage.bin", "Q-FormaNQ.rom", "Q-FormaNQDiskImage.bin",
    "._Q-Forma.rom", "._Q-FormaDiskImage.bin", "._x", "._", "._stuff", "__MACOSX",
    "Q-Forma.rom.bak", "xQ-Forma.rom", "os", "disk", "a", "a-b", "A", "z",
};
// clang-format on

inline char flip_case(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ == end_; }
    uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    Bytes bytes(std::size_t n) {
        n = std::min<std::size_t>(n, std::size_t(end_ - p_));
        Bytes out(p_, p_ + n);
        p_ += n;
        return out;
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

inline Tree decode(const uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Tree t;
    t.through_link = in.byte() & 1;
    std::size_t folders = 0;
    while (!in.done() && t.nodes.size() < MAX_NODES) {
        Node n;
        n.kind = static_cast<Kind>(in.byte() & 3);
        n.parent = in.byte() % (folders + 1);
        const uint8_t sel = in.byte();
        if (sel < 0x80) {
            n.name = NAMES[sel % NAMES.size()];
            const uint8_t mask = in.byte();
            for (std::size_t i = 0; i < n.name.size(); ++i)
                if (mask >> (i % 8) & 1) n.name[i] = flip_case(n.name[i]);
        } else {
            const Bytes raw = in.bytes(1 + (sel & 0x1F));
            n.name.assign(raw.begin(), raw.end());
            for (char& c : n.name)
                if (c == '/' || c == '\0') c = '_';
            if (n.name.empty() || n.name == "." || n.name == "..") n.name = "_";
        }
        if (n.kind == Kind::File) {
            const std::size_t len = in.byte() | std::size_t{in.byte()} << 8;
            n.contents = in.bytes(len);
        } else if (n.kind == Kind::Link) {
            n.target = in.byte() % (t.nodes.size() + 1);
        } else if (n.kind == Kind::Folder) {
            ++folders;
        }
        t.nodes.push_back(std::move(n));
    }
    return t;
}

// The bytes that decode to `t` (names from the table with no case flipped,
// others spelled out; at most 32 bytes of a name and 65535 of contents).
inline Bytes encode(const Tree& t) {
    Bytes out = {uint8_t(t.through_link ? 1 : 0)};
    for (const Node& n : t.nodes) {
        out.push_back(uint8_t(n.kind));
        out.push_back(uint8_t(n.parent));
        std::size_t i = 0;
        while (i < NAMES.size() && NAMES[i] != n.name) ++i;
        if (i < NAMES.size()) {
            out.insert(out.end(), {uint8_t(i), 0});
        } else {
            out.push_back(uint8_t(0x80 | (n.name.size() - 1)));
            out.insert(out.end(), n.name.begin(), n.name.end());
        }
        if (n.kind == Kind::File) {
            out.insert(out.end(), {uint8_t(n.contents.size()), uint8_t(n.contents.size() >> 8)});
            out.insert(out.end(), n.contents.begin(), n.contents.end());
        } else if (n.kind == Kind::Link) {
            out.push_back(uint8_t(n.target));
        }
    }
    return out;
}

}  // namespace fuzz::tree
