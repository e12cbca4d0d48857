#pragma once
// The data model's view (MachineMemory) of a running machine or its board:
// its model, its area-2 RAM and its internal disk. Reads have no side
// effect; only the thread that runs the machine builds one, between runs.
#include "engine/machine_memory.h"
#include "machine/machine.h"

namespace kwo_engine {

class MachineView final : public MachineMemory {
  public:
    explicit MachineView(const machine::Machine& m) : board_(m.board) {}
    explicit MachineView(const machine::Board& board) : board_(board) {}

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
