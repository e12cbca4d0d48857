// The device's 1 ms timer resolution: clients come and go, the unit powers
// down and up, and the platform's request is held exactly while there are
// clients and the unit is powered, so that no order of these steps gives back
// a request the driver does not hold (the platform's count is every driver's).
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "windows/kernel/timer_resolution.h"
#include "windows/sim/nt/testing.h"

namespace tvkd_test {
namespace {

struct ResolutionCase {
    const char* steps;     // a acquire, r release, d power down, u power up
    const char* requests;  // the driver's requests after each platform call
};

class TimerResolutionTest : public winsim::KernelTest {};

TEST_F(TimerResolutionTest, HeldWhileThereAreUsersAndTheUnitIsPowered) {
    const ResolutionCase cases[] = {
        {"ar", "10"},      {"aar", "1"},   {"aarr", "10"},
        {"r", ""},                                           // a release without a user gives nothing back
        {"arar", "1010"},  {"adu", "101"}, {"addu", "101"},  // a second low-power state
        {"adru", "10"},                                      // the client left while powered down
        {"daur", "10"},                                      // a client came while powered down
        {"du", ""},                                          // a power cycle without users
        {"adurr", "1010"},
    };
    for (const ResolutionCase& c : cases) {
        SCOPED_TRACE(c.steps);
        TimerResolutionCounter counter;
        InitializeTimerResolution(&counter);
        size_t before = kernel.timer_resolution_calls().size();
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
                case 'a':
                    AcquireTimerResolution(&counter);
                    break;
                case 'r':
                    ReleaseTimerResolution(&counter);
                    break;
                case 'd':
                    PowerDownTimerResolution(&counter);
                    break;
                case 'u':
                    PowerUpTimerResolution(&counter);
                    break;
                default:
                    break;
            }
        }
        std::vector<winsim::TimerResolutionCall> calls = kernel.timer_resolution_calls();
        std::string requests;
        for (size_t i = before; i < calls.size(); ++i) {
            requests += std::to_string(calls[i].requests);
        }
        EXPECT_EQ(requests, c.requests);
        // Whatever is left goes back, as the last client's release would.
        PowerUpTimerResolution(&counter);
        while (counter.Users > 0) {
            ReleaseTimerResolution(&counter);
        }
    }
}

}  // namespace
}  // namespace tvkd_test
