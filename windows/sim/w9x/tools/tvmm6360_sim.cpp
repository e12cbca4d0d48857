// tvmm6360-sim: TVMM6360 and Tvds6360 over the Windows 98 stand-in and the
// 98/ME kernel core, driven by a script (a file, or standard input): one
// command a line, '#' and blank lines ignored, numbers decimal or 0x hex.
// Virtual time starts at 0 and moves only in `clock` and the driver's bounded
// waits. At the end every open instance is closed, every attached devnode
// detached, every unit unplugged, WEP run and both stand-ins' end checks:
// "end ok", or "end leak: WHAT" lines and exit code 1. A bad command exits 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "windows/kernel/w98/wdm_shell.h"
#include "windows/mme/mm16_entry.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/usb/bus.h"
#include "windows/sim/w9x/system.h"
#include "windows/vxd/bridge.h"
#include "windows/vxd/ds_driver.h"

namespace {

using namespace mm16;

std::optional<uint32_t> Number(const std::string& text) {
    // Without this test an empty word would parse as 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text left over, as in "12x", is refused, and so is anything beyond 32 bits. "-1" wraps to
    // the largest 64-bit value and fails here too.
    if (*end || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::string Hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

using Entry = uint32_t (*)(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t);

// One simulated machine for the whole script. The callback handler captures `this`, so a Session
// must stay where it was built.
class Session {
  public:
    Session() {
        driver_ = kernel_.load_driver("Tvkd6360", DriverEntry);
        system_ = std::make_unique<winsim::W9xSystem>(kernel_);
        system_->add_vxd_file("Tvds6360.vxd", &tvds::TVDS6360_DDB, tvds::TVDS_DEVICE_ID, "TVDS6360");
        // Installed before LibraryInit, so callbacks are printed from the library's start on.
        system_->on_callback([this](const winsim::W9xSystem::Callback& c) { print_callback(c); });
        LibraryInit(1, 2, 0, "");
    }

    // 0 to go on, else the exit code.
    int run(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> a;
        for (std::string word; in >> word;) a.push_back(word);
        // Words read by >> are never empty, so a[0][0] exists once the list is not empty.
        if (a.empty() || a[0][0] == '#') return 0;
        if (a[0] == "echo") {
            // Cut from the raw line, not joined from the words, so inner spacing survives: "  echo
            // a  b" prints "echo a  b".
            out(line.substr(line.find("echo")));
            return 0;
        }
        // An empty optional means the command was handled; a text is the error to report. A driver
        // call that returns an error code is still a handled command.
        std::optional<std::string> bad = command(a);
        if (bad) {
            std::fprintf(stderr, "tvmm6360-sim: %s\n", bad->c_str());
            return 2;
        }
        return 0;
    }

    // Takes things down in dependency order: instances, devnodes, units, then the library. Returns
    // the process exit code. It resets system_, so nothing may run on the session afterwards.
    int finish() {
        for (auto& [k, m] : mods_) MODMESSAGE(0, MODM_CLOSE, m, 0, 0);
        mods_.clear();
        for (uint32_t d : std::set<uint32_t>(attached_)) {
            to_all(DRVM_DISABLE, d);
            to_all(DRVM_EXIT, d);
        }
        for (winsim::UsbUnit& unit : winsim::UsbBus::of(kernel_).units()) {
            if (unit.plugged()) unit.unplug();
        }
        WEP(0);
        // The system must be asked before it is destroyed, while the kernel is asked only after
        // the driver is unloaded, so that what the unload releases is not counted as a leak.
        std::vector<std::string> leaks = system_->end_checks();
        system_.reset();
        kernel_.unload_driver(driver_);
        for (const std::string& l : kernel_.end_checks()) leaks.push_back(l);
        if (leaks.empty()) {
            out("end ok");
            return 0;
        }
        for (const std::string& l : leaks) out("end leak: " + l);
        return 1;
    }

  private:
    void out(const std::string& text) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    // All four entries get the message even if one fails. The last nonzero result wins: 0, 5, 0, 0
    // gives 5.
    uint32_t to_all(uint16_t message, uint32_t devnode) {
        uint32_t result = 0;
        for (Entry e : {WODMESSAGE, WIDMESSAGE, MODMESSAGE, MIDMESSAGE}) {
            uint32_t r = e(0, message, 0, 0, devnode);
            if (r) result = r;
        }
        return result;
    }
    void print_callback(const winsim::W9xSystem::Callback& c) {
        // 0 means no match; instance numbers start at 1. During an open the instance is not in
        // mods_ yet, so its callback is printed with next_mod_, the number it gets if the open
        // succeeds.
        int k = 0;
        for (auto& [n, m] : mods_) {
            if (static_cast<uint16_t>(c.device) == FarPointer<MidiOutInstance>(m)->Handle) k = n;
        }
        const char* name = c.message == MOM_OPEN ? "MOM_OPEN" : c.message == MOM_CLOSE ? "MOM_CLOSE" : "MOM_DONE";
        std::string line = "cb mod " + std::to_string(k ? k : next_mod_) + " " + name;
        if (c.message == MOM_DONE) line += " " + Hex8(c.param1);
        out(line);
    }
    // Finds the driver in the loaded VxD's own unit table. Null when the VxD is not loaded or no
    // unit in use has this index.
    tvds::DsDriver* ds_driver(uint32_t unit) {
        tvds::VxdDriver* vxd = system_->vxd_state("Tvds6360.vxd");
        if (!vxd) return nullptr;
        for (tvds::DsUnitInstance& u : vxd->DsUnits) {
            if (u.Driver && u.Devnode && u.UnitIndex == static_cast<int32_t>(unit)) return u.Driver;
        }
        return nullptr;
    }

    std::optional<std::string> command(const std::vector<std::string>& a) {
        // Covers a missing word and a malformed number at once. The tests below ask whether a
        // value is present, so 0 counts as a valid argument.
        auto n = [&](size_t i) { return i < a.size() ? Number(a[i]) : std::nullopt; };
        const std::string& c = a[0];
        if (c == "plug" && n(1)) {
            winsim::UsbUnit unit = winsim::UsbBus::of(kernel_).plug(driver_);
            out("plug " + a[1] + " status=" + Hex8(static_cast<uint32_t>(unit.plug_status())));
            return std::nullopt;
        }
        if (c == "unplug" && n(1)) {
            // Removes the first unit still plugged; with none plugged the command does nothing.
            for (winsim::UsbUnit& unit : winsim::UsbBus::of(kernel_).units()) {
                if (unit.plugged()) {
                    unit.unplug();
                    break;
                }
            }
            return std::nullopt;
        }
        if (c == "clock" && n(1)) {
            system_->advance_ms(static_cast<int>(*n(1)));
            return std::nullopt;
        }
        if ((c == "attach" || c == "detach") && n(1)) {
            if (c == "attach") {
                to_all(DRVM_INIT, *n(1));
                to_all(DRVM_ENABLE, *n(1));
                // Remembered so that finish() can detach what the script leaves attached.
                attached_.insert(*n(1));
            } else {
                to_all(DRVM_DISABLE, *n(1));
                to_all(DRVM_EXIT, *n(1));
                attached_.erase(*n(1));
            }
            return std::nullopt;
        }
        if (c == "msg" && a.size() == 5 && n(2) && n(3) && n(4)) {
            uint32_t r;
            uint16_t m = static_cast<uint16_t>(*n(2));
            if (a[1] == "drv") {
                winsim::LowBlock info(16);
                uint32_t devnode = *n(4);
                // For DRV_CONFIGURE the second parameter is the far address of a DRVCONFIGINFO,
                // whose devnode lies at offset 12. Other driver messages get the script's number
                // directly. The block lives until the call has returned.
                std::memcpy(info.data() + 12, &devnode, 4);
                r = DRIVERPROC(1, 1, m, *n(3), m == DRV_CONFIGURE ? info.address(0) : *n(4));
            } else {
                std::map<std::string, Entry> entries = {
                    {"wod", WODMESSAGE}, {"wid", WIDMESSAGE}, {"mod", MODMESSAGE}, {"mid", MIDMESSAGE}};
                auto e = entries.find(a[1]);
                if (e == entries.end()) return "msg: no entry " + a[1];
                r = e->second(0, m, 0, *n(3), *n(4));
            }
            // Printed as signed, so 0xFFFFFFFF shows as -1.
            out("ret " + std::to_string(static_cast<int32_t>(r)));
            return std::nullopt;
        }
        if (c == "vxd-load" && a.size() == 2 && a[1] == "fail") {
            system_->fail_vxd_load("Tvds6360.vxd");
            return std::nullopt;
        }
        if (c == "vxd" && a.size() == 7 && n(1) && n(2) && n(3) && n(4) && n(5) && n(6)) {
            // No entry point is a result to print, not a script error, so the run goes on.
            FarProc entry = system_->api_entry(tvds::TVDS_DEVICE_ID);
            if (!entry) {
                out("vxd none");
                return std::nullopt;
            }
            // The words fill AX, CX, DX, BX, DI and SI in that order, each cut to 16 bits. The
            // answer is DX:AX: DX 1 and AX 2 print as 0x00010002.
            VxdRegisters r{};
            r.AX = static_cast<uint16_t>(*n(1));
            r.CX = static_cast<uint16_t>(*n(2));
            r.DX = static_cast<uint16_t>(*n(3));
            r.BX = static_cast<uint16_t>(*n(4));
            r.DI = static_cast<uint16_t>(*n(5));
            r.SI = static_cast<uint16_t>(*n(6));
            FarCallVxd(entry, &r);
            out("vxd " + Hex8(static_cast<uint32_t>(r.DX) << 16 | r.AX));
            return std::nullopt;
        }
        if (c == "mod" && a.size() >= 3) return mod(a);
        if (c == "ds" && a.size() >= 3 && n(1)) return ds(a, *n(1));
        return "bad command: " + a[0];
    }

    std::optional<std::string> mod(const std::vector<std::string>& a) {
        // A devnode for "open", but the script's instance number for the other commands.
        std::optional<uint32_t> k = Number(a[2]);
        if (a[1] == "open" && k) {
            // blocks_ is a deque because `desc` must stay valid when the next line adds a block; a
            // vector could move its elements. The blocks stay until the session ends.
            winsim::LowBlock& desc = blocks_.emplace_back(14);
            winsim::LowBlock& where = blocks_.emplace_back(4);
            MIDIOPENDESC d{};
            // A separate handle for each instance, 0x101 for the first, lets print_callback() tell
            // which one called.
            d.hMidi = static_cast<uint16_t>(0x100 + next_mod_);
            d.dnDevNode = *k;
            std::memcpy(desc.data(), &d, sizeof d);
            bool callback = !(a.size() > 3 && a[3] == "nocb");
            uint32_t r = MODMESSAGE(0, MODM_OPEN, where.address(0), desc.address(0), callback ? 0x00030000 : 0);
            out("ret " + std::to_string(r));
            // Only a successful open uses up a number; after a failure the next open tries the
            // same one.
            if (r == 0) {
                uint32_t m;
                std::memcpy(&m, where.data(), 4);
                mods_[next_mod_] = m;
                out("inst mod " + std::to_string(next_mod_++));
            }
            return std::nullopt;
        }
        // Testing k first keeps *k from being read when the word was not a number. Closed
        // instances are refused here as well.
        if (!k || !mods_.count(*k)) return "mod: no instance " + a[2];
        uint32_t m = mods_[*k];
        if (a[1] == "close") {
            uint32_t r = MODMESSAGE(0, MODM_CLOSE, m, 0, 0);
            // Erased after the close message, because the callback it causes looks up the instance
            // number in mods_.
            mods_.erase(*k);
            out("ret " + std::to_string(r));
            return std::nullopt;
        }
        if (a[1] == "data" && a.size() == 4 && Number(a[3])) {
            out("ret " + std::to_string(MODMESSAGE(0, MODM_DATA, m, *Number(a[3]), 0)));
            return std::nullopt;
        }
        if (a[1] == "reset") {
            out("ret " + std::to_string(MODMESSAGE(0, MODM_RESET, m, 0, 0)));
            return std::nullopt;
        }
        return "mod: bad command " + a[1];
    }

    std::optional<std::string> ds(const std::vector<std::string>& a, uint32_t unit) {
        tvds::DsDriver* d = ds_driver(unit);
        if (!d) return "ds: no DirectSound driver for unit index " + a[1];
        const std::string& c = a[2];
        if (c == "open") {
            out("ds ret " + Hex8(static_cast<uint32_t>(d->Table->Open(d))));
        } else if (c == "close") {
            out("ds ret " + Hex8(static_cast<uint32_t>(d->Table->Close(d))));
        } else if (c == "desc") {
            tvds::DsDriverDesc desc;
            d->Table->GetDriverDesc(d, &desc);
            char line[700];
            // snprintf cuts the line at the buffer's size should the two names be too long.
            std::snprintf(line, sizeof line, "ds desc vxdid=0x%04X devnode=%u devnum=%u reserved=0x%04X drvname=%s desc=%s",
                          desc.wVxdId, desc.dnDevNode, desc.ulDeviceNum, desc.wReserved, desc.szDrvname, desc.szDesc);
            out(line);
        } else if (c == "caps") {
            tvds::DsDriverCaps caps;
            d->Table->GetCaps(d, &caps);
            out("ds caps flags=" + Hex8(caps.Words[0]) + " primarybuffers=" + std::to_string(caps.Words[1]));
        } else {
            return "ds: bad command " + c;
        }
        return std::nullopt;
    }

    // Declared before system_, which is built on it, so that it is also destroyed after it when a
    // bad command skips finish().
    winsim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<winsim::W9xSystem> system_;
    std::set<uint32_t> attached_;
    std::map<int, uint32_t> mods_;
    int next_mod_ = 1;
    std::deque<winsim::LowBlock> blocks_;
};

}  // namespace

int main(int argc, char** argv) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (argc > 1) {
        file.open(argv[1]);
        if (!file) {
            std::fprintf(stderr, "tvmm6360-sim: cannot read %s\n", argv[1]);
            return 2;
        }
        in = &file;
    }
    Session session;
    for (std::string line; std::getline(*in, line);) {
        // A bad command ends the program at once with code 2: finish() is not run and no "end"
        // line is printed.
        if (int code = session.run(line)) return code;
    }
    return session.finish();
}
