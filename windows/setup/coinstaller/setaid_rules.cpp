#include "windows/setup/coinstaller/setaid_rules.h"

namespace setaid {

bool ServerValueUsable(bool read_succeeded, uint32_t bytes) { return read_succeeded && bytes < kServerPathBytes; }

RegistrationPlan PlanRegistration(ClassKey class_key, bool asio_key_exists, bool driver_key_exists) {
    RegistrationPlan plan{};
    // A class key that names another file belongs to someone else.
    plan.delete_class_key = class_key == ClassKey::OurPath;
    plan.write_class_key = class_key != ClassKey::Other;
    plan.delete_driver_key = asio_key_exists && driver_key_exists;
    plan.create_asio_key = !asio_key_exists;
    return plan;
}

}  // namespace setaid
