/*
 * Exercises four decision rules of the co-installer on plain values, with no device, registry or
 * file involved: matching a description, accepting a server path, planning the registration and
 * remembering device ids. Two of the tests walk a table and name the current row through
 * SCOPED_TRACE, so a failing row can be told from its neighbours. The device-id test instead fills
 * one object step by step, and its later checks depend on what was added before.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "windows/setup/coinstaller/setaid_rules.h"

namespace setaid {
namespace {

// The wanted text sets how far the comparison goes: "Tavrel Q-FORMA NQ MME (2)" matches because
// its tail lies past that length, while a text one letter short or shifted by a leading space does
// not. Null must answer false.
TEST(DescriptionMatchTest, ComparesOverTheTextsLengthWithoutCase) {
    struct Case {
        const char16_t* description;
        bool matches;
    };
    // clang-format off
    const Case cases[] = {
        {u"Tavrel Q-FORMA NQ MME", true},
        {u"Tavrel Q-FORMA NQ MME (2)", true},
        {u"TAVREL q-forma nq mme", true},
        {u"Tavrel Q-FORMA NQ MM", false},
        {u"", false},
        {u"Tavrel Q-FORMA NQ SUB2", false},
        {u" Tavrel Q-FORMA NQ MME", false},
        {nullptr, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Null gets its own label, since length() would read through the pointer.
        SCOPED_TRACE(c.description ? std::string(c.description, c.description + std::char_traits<char16_t>::length(
                                                                                     c.description))
                                   : std::string("(unreadable)"));
        EXPECT_EQ(DescriptionMatches(c.description, u"Tavrel Q-FORMA NQ MME"), c.matches);
    }
    // Letters only: '@' and '`' sit next to the letters' ranges.
    EXPECT_FALSE(DescriptionMatches(u"@", u"`"));
}

// Sizes are in bytes, two to a character: one character less than the buffer is accepted, a value
// that fills it is refused.
TEST(ServerValueTest, OnlyAValueShorterThanTheBufferNamesAPath) {
    EXPECT_TRUE(ServerValueUsable(true, 2));
    EXPECT_TRUE(ServerValueUsable(true, kServerPathBytes - 2));
    EXPECT_FALSE(ServerValueUsable(true, kServerPathBytes));
    EXPECT_FALSE(ServerValueUsable(false, 10));
}

// The class key is written unless it is another's and deleted first just when it is ours; the
// driver key is deleted when found, and SOFTWARE\ASIO is created when missing.
TEST(RegistrationPlanTest, LeavesAnotherFilesClassKeyAndRewritesTheDriverKey) {
    struct Case {
        const char* what;
        ClassKey class_key;
        bool asio, driver;
        RegistrationPlan plan;
    };
    // clang-format off
    const Case cases[] = {
        {"clean registry",           ClassKey::Absent,  false, false, {false, true,  false, true}},
        {"ours, other case",         ClassKey::OurPath, true,  true,  {true,  true,  true,  false}},
        {"another file's path",      ClassKey::Other,   true,  true,  {false, false, true,  false}},
        {"ASIO key without driver",  ClassKey::Absent,  true,  false, {false, true,  false, false}},
        {"no SOFTWARE\\ASIO",        ClassKey::OurPath, false, false, {true,  true,  false, true}},
        // A driver key cannot exist without SOFTWARE\ASIO; the plan does not
        // delete what it did not find.
        {"driver without ASIO",      ClassKey::Other,   false, true,  {false, false, false, true}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RegistrationPlan plan = PlanRegistration(c.class_key, c.asio, c.driver);
        EXPECT_EQ(plan.delete_class_key, c.plan.delete_class_key);
        EXPECT_EQ(plan.write_class_key, c.plan.write_class_key);
        EXPECT_EQ(plan.delete_driver_key, c.plan.delete_driver_key);
        EXPECT_EQ(plan.create_asio_key, c.plan.create_asio_key);
    }
}

TEST(HandedDevicesTest, KnowsEveryIdHandedOnUntilFull) {
    auto handed = std::make_unique<HandedDevices<char16_t>>();
    EXPECT_FALSE(handed->Contains(u"ROOT\\MEDIA\\0000"));
    EXPECT_TRUE(handed->Add(u"ROOT\\MEDIA\\0000"));
    EXPECT_TRUE(handed->Contains(u"ROOT\\MEDIA\\0000"));
    EXPECT_TRUE(handed->Contains(u"root\\media\\0000"));
    // The whole id counts here, not a leading part as in DescriptionMatches.
    EXPECT_FALSE(handed->Contains(u"ROOT\\MEDIA\\000"));
    EXPECT_FALSE(handed->Contains(u"ROOT\\MEDIA\\00000"));

    const std::u16string overlong(HandedDevices<char16_t>::kIdChars, u'A');
    EXPECT_FALSE(handed->Add(overlong.c_str()));
    EXPECT_FALSE(handed->Contains(overlong.c_str()));

    // Starts at 1 because one id is stored already, so the loop fills the table exactly. The ids
    // stay distinct: 1 ends in B0, 26 in A1, 27 in B1.
    for (int i = 1; i < HandedDevices<char16_t>::kCapacity; ++i) {
        const std::u16string id = u"ROOT\\MEDIA\\" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
        EXPECT_TRUE(handed->Add(id.c_str())) << i;
    }
    EXPECT_FALSE(handed->Add(u"ROOT\\MEDIA\\LAST"));
    EXPECT_FALSE(handed->Contains(u"ROOT\\MEDIA\\LAST"));
    EXPECT_TRUE(handed->Contains(u"ROOT\\MEDIA\\0000"));
}

}  // namespace
}  // namespace setaid
