#pragma once
// The data model's view (MachineMemory) of a running machine: its model, its
// area-2 RAM and its internal disk. Reads have no side effect; only the
// worker, which alone runs the machine, builds one, between run calls.
#include "engine/machine_memory.h"
#include "machine/machine.h"

namespace kwo_engine {

class MachineView final : public MachineMemory {
  public:
    explicit MachineView(const machine::Machine& m) : board_(m.board) {}

    Model model() const override {
        return board_.model == machine::Model::Nq ? Model::QFormaNq : Model::QForma;
    }
    std::span<const uint8_t> area2_ram() const override {
        return {board_.area2_ram.data(), board_.area2_ram.size()};
    }
    std::optional<std::span<const uint8_t>> nand_image() const override {
        if (!board_.nand) return std::nullopt;
        return std::span<const uint8_t>(board_.nand->image);
    }

  private:
    const machine::Board& board_;
};

}  // namespace kwo_engine
