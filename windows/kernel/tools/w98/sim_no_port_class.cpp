// tvkd-sim over the 98/ME driver, which has no port class: no command is a
// port-class command, and no unit has pins to close.
#include "windows/kernel/tools/sim_session.h"

namespace tvkd_sim {

bool Session::port_class_command(const std::vector<std::string_view>&, std::vector<std::string>&,
                                 std::optional<std::string>*) {
    return false;
}

void Session::close_pins(int) {}

}  // namespace tvkd_sim
