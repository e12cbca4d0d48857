#pragma once
// The NQ edition's SmartMedia NAND disk: 528-byte pages (512 data + 16 spare).
// Placeholder: it keeps the image but answers no command; every data byte
// reads 0xFF.
#include <array>
#include <cstdint>
#include <vector>

namespace machine {

class Nand {
public:
    std::vector<uint8_t> image;
    uint64_t pages = 0;

    Nand() = default;
    explicit Nand(std::vector<uint8_t> raw) : image(std::move(raw)), pages(image.size() / 528) {}

    uint8_t read_byte() { return 0xFF; }
    void command(uint8_t byte) {}
    void address(uint8_t byte) {}
    // Program-data input: the page buffer takes the byte.
    void data_in(uint8_t byte) {}
};

}  // namespace machine
