// The test program's X server, up before the first test and down after the
// last.
#include "plugin/tests/window/x11/x11_fixture.h"

namespace x11_test {

kwo_test::Xvfb* SERVER = nullptr;

namespace {

class ServerEnvironment : public testing::Environment {
  public:
    void SetUp() override { SERVER = new kwo_test::Xvfb; }
    void TearDown() override {
        delete SERVER;
        SERVER = nullptr;
    }
};
const auto* const ENVIRONMENT = testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

}  // namespace x11_test
