// Byte input and output on pseudo-terminals.
#include "serial_fixture.hpp"

#include "port_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A value that none of the test strings contain, so a buffer byte that still holds it was not
// overwritten by the read.
constexpr unsigned char guard = 0xAA;

// The bytes of `buf` from `from` on are all still the guard value.
bool untouched_from(const unsigned char* buf, std::size_t size, std::size_t from) {
    // `from` may equal `size`, which leaves an empty range and gives true, but must not exceed it.
    return std::all_of(buf + from, buf + size, [](unsigned char c) { return c == guard; });
}

// The length is explicit because the reads add no terminator. `count` must not be negative: the
// cast would turn -1 into a huge length, so callers check the result of the read first.
std::string text(const unsigned char* buf, int count) {
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
}

} // namespace

TEST_F(SerialTest, WriteReachesTheDeviceOfItsPort) {
    ASSERT_GE(open_port(0), 0);
    ASSERT_GE(open_port(1), 0);
    EXPECT_EQ(SerialWrite(0, "e", 1), 1);
    EXPECT_EQ(SerialWrite(1, "r1", 2), 2);
    EXPECT_EQ(pty[0].read_master(5000), "e");
    EXPECT_EQ(pty[1].read_master(5000), "r1");
}

TEST_F(SerialTest, NonBlockReadWithNothingWaitingFailsAtOnce) {
    const int fd = open_port(0);
    ASSERT_GE(fd, 0);
    unsigned char buf[8];
    std::fill(std::begin(buf), std::end(buf), guard);
    // Cleared so that the EAGAIN below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(SerialNonBlockRead(0, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(untouched_from(buf, sizeof buf, 0));
    EXPECT_TRUE(nonblocking(fd));
}

// Six bytes are taken in three reads: 4 leave 2, the blocking read takes 'e', and the last read
// asks for 16 but returns 1, the byte that is left. The buffer is refilled with the guard each
// time, so bytes of an earlier read cannot pass for new ones.
TEST_F(SerialTest, ReadsTakeAtMostTheirCountAndAddNoTerminator) {
    ASSERT_GE(open_port(0), 0);
    pty[0].write_master("abcdef");
    ASSERT_TRUE(pty[0].wait_slave_input(6, 5000));

    unsigned char buf[16];
    std::fill(std::begin(buf), std::end(buf), guard);
    ASSERT_EQ(SerialNonBlockRead(0, buf, 4), 4);
    EXPECT_EQ(text(buf, 4), "abcd");
    EXPECT_TRUE(untouched_from(buf, sizeof buf, 4));
    EXPECT_EQ(SerialDataInInputQueue(0), 2) << "the rest stays waiting";

    std::fill(std::begin(buf), std::end(buf), guard);
    ASSERT_EQ(SerialBlockRead(0, buf, 1), 1);
    EXPECT_EQ(buf[0], 'e');
    EXPECT_TRUE(untouched_from(buf, sizeof buf, 1));

    std::fill(std::begin(buf), std::end(buf), guard);
    ASSERT_EQ(SerialNonBlockRead(0, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'f');
    EXPECT_TRUE(untouched_from(buf, sizeof buf, 1));
}

TEST_F(SerialTest, BlockReadWaitsForInput) {
    const int fd = open_port(0);
    ASSERT_GE(fd, 0);
    // The delay lets the main thread reach its read while the line is still empty, so that the
    // read has to wait.
    std::thread instrument([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty[0].write_master("xyz");
    });
    std::string got;
    // A blocking read returns once some input is there, not when the buffer is full, so the three
    // bytes may come in pieces.
    while (got.size() < 3) {
        unsigned char buf[8];
        const int n = SerialBlockRead(0, buf, sizeof buf);
        if (n <= 0) {
            // Records the failure and leaves the loop instead of returning, because destroying a
            // thread that has not been joined ends the whole program.
            ADD_FAILURE() << "SerialBlockRead gave " << n;
            break;
        }
        got += text(buf, n);
    }
    instrument.join();
    EXPECT_EQ(got, "xyz");
    EXPECT_FALSE(nonblocking(fd));
}

// The mode a read sets stays on the descriptor: a write after a non-blocking read gives up
// when the line is full, a write after a blocking read waits until everything is taken.
TEST_F(SerialTest, BlockingModeOfTheLastReadCarriesOverToWrites) {
    const int fd = open_port(0);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(nonblocking(fd));
    // 262144 bytes, more than the pseudo-terminal buffers while nobody reads the other end.
    const std::string big(std::size_t{256} * 1024, 'w');
    unsigned char buf[4];

    // The read finds nothing and fails, yet it still switches the descriptor to non-blocking mode,
    // which is what the write below depends on.
    ASSERT_EQ(SerialNonBlockRead(0, buf, sizeof buf), -1);
    ASSERT_TRUE(nonblocking(fd));
    // Nobody reads the master: the pty's buffer fills and the write returns short or fails.
    const int partial = SerialWrite(0, big.data(), big.size());
    EXPECT_LT(partial, static_cast<int>(big.size()));
    EXPECT_TRUE(nonblocking(fd)) << "a write leaves the mode alone";
    EXPECT_GE(SerialDataInInputQueue(0), 0);
    EXPECT_TRUE(nonblocking(fd)) << "a query leaves the mode alone";

    // Gives the blocking read a byte to return with; on an empty line it would switch the mode and
    // then wait forever.
    pty[0].write_master("q");
    ASSERT_TRUE(pty[0].wait_slave_input(1, 5000));
    ASSERT_EQ(SerialBlockRead(0, buf, sizeof buf), 1);
    ASSERT_FALSE(nonblocking(fd));

    std::atomic<bool> done{false};
    // Empties the master while the blocking write runs, since otherwise the write would fill the
    // buffer and never finish. `done` is atomic because both threads use it.
    std::thread drain([this, &done] {
        while (!done) {
            pty[0].read_master(50);
        }
    });
    EXPECT_EQ(SerialWrite(0, big.data(), big.size()), static_cast<int>(big.size()));
    done = true;
    drain.join();
    EXPECT_FALSE(nonblocking(fd));
}

TEST_F(SerialTest, InputQueueCountsWithoutConsuming) {
    ASSERT_GE(open_port(0), 0);
    EXPECT_EQ(SerialDataInInputQueue(0), 0);
    pty[0].write_master("12345");
    ASSERT_TRUE(pty[0].wait_slave_input(5, 5000));
    EXPECT_EQ(SerialDataInInputQueue(0), 5);
    EXPECT_EQ(SerialDataInInputQueue(0), 5);

    unsigned char buf[16];
    ASSERT_EQ(SerialNonBlockRead(0, buf, sizeof buf), 5);
    EXPECT_EQ(text(buf, 5), "12345");
    EXPECT_EQ(SerialDataInInputQueue(0), 0);
}

TEST_F(SerialTest, ClosedPortMovesNoBytes) {
    ASSERT_GE(open_port(0), 0);
    ASSERT_EQ(SerialClose(0), 0);
    // Sent after the close, so there is input that a read on the closed port could wrongly take;
    // the pending count at the end shows both bytes still there.
    pty[0].write_master("zz");
    ASSERT_TRUE(pty[0].wait_slave_input(2, 5000));

    unsigned char buf[4];
    std::fill(std::begin(buf), std::end(buf), guard);
    for (const int port : {0, 1}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(SerialWrite(port, "e", 1), -1);
        EXPECT_EQ(SerialBlockRead(port, buf, sizeof buf), -1);
        EXPECT_EQ(SerialNonBlockRead(port, buf, sizeof buf), -1);
        EXPECT_EQ(SerialDataInInputQueue(port), -1);
    }
    EXPECT_TRUE(untouched_from(buf, sizeof buf, 0));
    EXPECT_EQ(pty[0].slave_input_pending(), 2u);
    EXPECT_EQ(pty[0].read_master(200), "");
}
