/*
 * Checks that socketAddress turns a path into an AF_UNIX address, and that it refuses paths which
 * are empty, too long or hold a NUL.
 */
#include "helper_paths.h"
#include "socket_address.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nocturo {
namespace {

TEST(SocketAddress, BuildsAPathnameAddressForTheFixedPath) {
    const auto address = socketAddress(helper_paths::socketPath);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    EXPECT_STREQ(address->address.sun_path, helper_paths::socketPath);
    EXPECT_EQ(address->length, 106u) << "the family and the 104-byte path field";
}

TEST(SocketAddress, KeepsTheLimitOf104BytesWithTheNul) {
    EXPECT_TRUE(socketAddress("/" + std::string(102, 'a')));   // 103 bytes and the NUL
    EXPECT_FALSE(socketAddress("/" + std::string(103, 'a')));  // would fit Linux's 108, not 104
    EXPECT_FALSE(socketAddress(""));
    // The explicit length 8 keeps the inner NUL; without it the string would end at "/tmp/a" and
    // be accepted.
    EXPECT_FALSE(socketAddress(std::string("/tmp/a\0b", 8)));
}

}  // namespace
}  // namespace nocturo
