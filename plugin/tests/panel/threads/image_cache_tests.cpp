// The panel images are rendered once per process and scale: every caller of
// a scale gets the same image, also two threads asking at once.
#include <gtest/gtest.h>

#include <thread>

#include "plugin/skin/nq_caps.h"
#include "plugin/skin/nq_chassis.h"

namespace {

using namespace kwo_plugin::skin;

TEST(PanelImages, TwoThreadsAskingAtOnceGetTheSameImage) {
    const assets::Rgba* seen[2][2] = {};
    std::thread other([&] {
        seen[0][0] = &nq_chassis::image_for(1);
        seen[0][1] = &nq_caps::image_for(1);
    });
    seen[1][0] = &nq_chassis::image_for(1);
    seen[1][1] = &nq_caps::image_for(1);
    other.join();
    EXPECT_EQ(seen[0][0], seen[1][0]);
    EXPECT_EQ(seen[0][1], seen[1][1]);
    EXPECT_EQ(seen[0][0]->width, 1560u);
    EXPECT_EQ(seen[0][1]->width, 104u);
    // And again later, without rendering.
    EXPECT_EQ(&nq_chassis::image_for(1), seen[0][0]);
    EXPECT_EQ(&nq_caps::image_for(1), seen[0][1]);
}

TEST(PanelImages, EachScaleHasItsOwnImage) {
    const assets::Rgba& one = nq_caps::image_for(1);
    const assets::Rgba& two = nq_caps::image_for(2);
    EXPECT_NE(&one, &two);
    EXPECT_EQ(two.width, 208u);
    EXPECT_EQ(&nq_caps::image_for(2), &two);
}

}  // namespace
