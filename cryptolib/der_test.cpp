// SPDX-License-Identifier: GPL-3.0-or-later
#include "cryptolib/der.h"

#include <gtest/gtest.h>

namespace {

using kvcrypto::Bytes;

// The library reads elements inside a parent: an element must end within the limit it is
// given, not merely within the buffer.
TEST(LibraryDer, ElementsEndWithinTheirLimit) {
    //                 SEQUENCE { INTEGER 5, OCTET STRING 'AB' }, then a stray 00
    const Bytes data = {0x30, 0x07, 0x02, 0x01, 0x05, 0x04, 0x02, 0xAB, 0xCD, 0x00};
    auto whole = kvcrypto::der::Read(data, 0, data.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->tag, 0x30);
    EXPECT_EQ(whole->content, 2u);
    EXPECT_EQ(whole->end(), 9u);

    EXPECT_TRUE(kvcrypto::der::Read(data, 5, 9));
    EXPECT_FALSE(kvcrypto::der::Read(data, 5, 8));    // runs past the limit
    EXPECT_FALSE(kvcrypto::der::Read(data, 9, 9));    // nothing left
    EXPECT_FALSE(kvcrypto::der::Read(data, 11, 9));   // starts past the limit
    EXPECT_FALSE(kvcrypto::der::Read(data, 0, 8));    // the parent itself past the limit
    EXPECT_TRUE(kvcrypto::der::Read(data, 0, 1000));  // the limit is clipped to the buffer

    auto children = kvcrypto::der::Children(data, *whole);
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 2u);
    EXPECT_EQ((*children)[1].body(data), (Bytes{0xAB, 0xCD}));

    // A child that runs past its parent spoils the list.
    const Bytes broken = {0x30, 0x04, 0x02, 0x01, 0x05, 0x04, 0x02, 0xAB};
    auto parent = kvcrypto::der::Read(broken, 0, broken.size());
    ASSERT_TRUE(parent);
    EXPECT_FALSE(kvcrypto::der::Children(broken, *parent));
}

// Written lengths take the shortest form at every size.
TEST(LibraryDer, TlvLengthForms) {
    for (size_t size :
         {size_t{0}, size_t{0x7F}, size_t{0x80}, size_t{0xFF}, size_t{0x100}, size_t{0x10000}}) {
        Bytes tlv = kvcrypto::der::Tlv(0x04, Bytes(size, 0x11));
        auto e = kvcrypto::der::Read(tlv, 0, tlv.size());
        ASSERT_TRUE(e) << size;
        EXPECT_EQ(e->length, size);
        EXPECT_EQ(e->end(), tlv.size());
        const size_t header = size < 0x80 ? 2 : size < 0x100 ? 3 : size < 0x10000 ? 4 : 5;
        EXPECT_EQ(e->content, header) << size;
    }
}

}  // namespace
