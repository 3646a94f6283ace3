// SPDX-License-Identifier: MIT
// Tests of the core stand-in's string hash and the string list it fills.
#include <string>
#include <vector>

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- hash and list ----------------------------------------------------------

class HashTest : public ::testing::Test {
protected:
    void SetUp() override { ClearRecord(); }
    // Set and enumerate calls take the address of these members, so they follow a block that moves
    // and the fixture frees the current one. A handle that a test never allocated arrives here as
    // null, which both free functions accept.
    void TearDown() override {
        HLIBCSzHashFree(hash_);
        HLIBCSzListFree(list_);
    }
    SzHash *hash_ = nullptr;
    SzList *list_ = nullptr;
};

TEST_F(HashTest, GrowingReplacesTheHandleAndKeepsEveryEntry) {
    hash_ = HLIBCSzHashAlloc(1);
    ASSERT_NE(hash_, nullptr);
    // Kept for comparing addresses, not for reading: once the hash has moved, this pointer no
    // longer leads to its entries.
    const SzHash *first = hash_;
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "k0", "v0"), 0);
    EXPECT_EQ(hash_, first) << "the first entry fits the initial block";
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "k1", "v1"), 0);
    EXPECT_NE(hash_, first) << "the second entry moves the hash to a new block";

    constexpr int kEntries = 1000;
    int moves = 0;
    for (int i = 2; i < kEntries; i++) {
        const SzHash *before = hash_;
        ASSERT_EQ(
            HLIBCSzHashSetValue(&hash_, ("k" + std::to_string(i)).c_str(), ("v" + std::to_string(i)).c_str()), 0);
        moves += hash_ != before;
    }
    // If room doubled from 2 entries, the 3rd, 5th, 9th and so on up to the 513th would each move
    // the block, nine moves in all. The bound leaves slack for other growth steps but fails if the
    // hash stops growing through the handle.
    EXPECT_GE(moves, 8);
    for (int i = 0; i < kEntries; i++) {
        const char *value = HLIBCSzHashGetValue(hash_, ("k" + std::to_string(i)).c_str());
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(std::string(value), "v" + std::to_string(i));
    }
    // The last key stored is k999, so this one is just past the end.
    EXPECT_EQ(HLIBCSzHashGetValue(hash_, "k1000"), nullptr);
    EXPECT_EQ(HLIBCSzHashGetValue(hash_, ""), nullptr);
}

TEST_F(HashTest, SetStoresCopiesAndReplacesExistingValuesInPlace) {
    hash_ = HLIBCSzHashAlloc(2);
    ASSERT_NE(hash_, nullptr);
    char name[] = "name";
    char value[] = "value";
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, name, value), 0);
    // An empty value still counts as an entry, and reads back as "" rather than null. It also
    // fills the hash allocated for two, which gives the later check for an unmoved block its
    // meaning.
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "other", ""), 0);
    // Had the hash kept the caller's pointers, "name" would no longer be found after this change.
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "name"), "value");
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "other"), "");

    const SzHash *full = hash_;
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "name", "second"), 0);
    EXPECT_EQ(hash_, full) << "replacing a value needs no room";
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "name"), "second");
    // The list is still null here, so the call has to create one. A count of 2 shows that the
    // replacement added no third entry.
    EXPECT_EQ(HLIBCSzHashEnumKey(hash_, &list_), 2);
}

TEST_F(HashTest, EnumKeyAppendsNamesInInsertionOrderGrowingTheList) {
    hash_ = HLIBCSzHashAlloc(4);
    const std::vector<std::string> names = {"zeta", "alpha", "mid", "beta", "omega", "a"};
    for (const auto &n : names) {
        ASSERT_EQ(HLIBCSzHashSetValue(&hash_, n.c_str(), "x"), 0);
    }
    // Setting a known name again must neither add a seventh entry nor move "alpha" to the end of
    // the order.
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "alpha", "replaced"), 0);

    list_ = HLIBCSzListAlloc(1);
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(list_->count, 0);
    const SzList *small = list_;
    ASSERT_EQ(HLIBCSzHashEnumKey(hash_, &list_), static_cast<int>(names.size()));
    EXPECT_NE(list_, small);
    // The second pass appends instead of starting over: 12 names, where index 7 is again names[1],
    // "alpha".
    ASSERT_EQ(HLIBCSzHashEnumKey(hash_, &list_), static_cast<int>(names.size()));
    ASSERT_EQ(list_->count, static_cast<int>(2 * names.size()));
    EXPECT_GE(list_->capacity, list_->count);
    for (size_t i = 0; i < 2 * names.size(); i++) {
        EXPECT_STREQ(HLIBCSzListGet(list_, static_cast<int>(i)), names[i % names.size()].c_str()) << i;
    }
    EXPECT_EQ(HLIBCSzListGet(list_, -1), nullptr);
    EXPECT_EQ(HLIBCSzListGet(list_, list_->count), nullptr);
    EXPECT_EQ(HLIBCSzListGet(nullptr, 0), nullptr);
}

TEST_F(HashTest, FailuresAndEmptyHashesSetTheRecord) {
    hash_ = HLIBCSzHashAlloc(0);
    ASSERT_NE(hash_, nullptr);
    list_ = HLIBCSzListAlloc(0);
    ASSERT_NE(list_, nullptr);

    EXPECT_LE(HLIBCSzHashEnumKey(hash_, &list_), 0);
    ExpectRecord(HLIBC_ERR_NOT_FOUND, "kovacore.c");
    EXPECT_EQ(list_->count, 0);

    ClearRecord();
    EXPECT_LE(HLIBCSzHashEnumKey(nullptr, &list_), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    EXPECT_LE(HLIBCSzHashEnumKey(hash_, nullptr), 0);

    // A hash can be missing in two ways: no address of a handle, or the address of a null handle.
    SzHash *none = nullptr;
    for (SzHash **target : {static_cast<SzHash **>(nullptr), &none}) {
        ClearRecord();
        EXPECT_EQ(HLIBCSzHashSetValue(target, "n", "v"), -1);
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
    EXPECT_EQ(HLIBCSzHashSetValue(&hash_, nullptr, "v"), -1);
    EXPECT_EQ(HLIBCSzHashSetValue(&hash_, "n", nullptr), -1);
    EXPECT_EQ(HLIBCSzHashGetValue(nullptr, "n"), nullptr);
    EXPECT_EQ(HLIBCSzHashGetValue(hash_, nullptr), nullptr);

    HLIBCSzHashFree(nullptr);
    HLIBCSzListFree(nullptr);
}

}  // namespace
}  // namespace kova::platform_test
