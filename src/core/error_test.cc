/*
 * Tests error chains, Result and its macros, source classification, the per-call source holder,
 * and the use of shared errors during process exit. Classification is table driven: a row pairs
 * one error with the expected answers of three predicates and the guessed status, which shows
 * where they disagree. The last test runs its body in a child process, because that body ends in a
 * call to exit while detached threads are still working.
 */
#include "core/error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/error_source.h"
#include "core/format.h"
#include "core/panic.h"

namespace vt {
namespace {

TEST(Error, WrapJoinIsAs) {
  Error base = Sentinel("not found");
  Error wrapped = Errorf("query %q: %w", "A", base);
  EXPECT_EQ(wrapped.Message(), "query \"A\": not found");
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(wrapped, Sentinel("not found")));  // identity, not text

  // The null is dropped before joining, so the text has no leading newline, and base is found
  // through two levels: the join, then the wrap.
  Error joined = Join({Error(), wrapped, Error::New("other")});
  EXPECT_EQ(joined.Message(), "query \"A\": not found\nother");
  EXPECT_TRUE(Is(joined, base));
  EXPECT_TRUE(Join({Error(), Error()}).ok());

  Error sys = Wrap(SysError("connect", ECONNREFUSED), "dial");
  ASSERT_NE(As<SysErrorImpl>(sys), nullptr);
  EXPECT_EQ(As<SysErrorImpl>(sys)->code(), ECONNREFUSED);
  EXPECT_EQ(As<SysErrorImpl>(base), nullptr);
  EXPECT_TRUE(Wrap(Error(), "x").ok());
}

TEST(Error, ResultAndMacros) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Errorf("odd: %d", v);
    return v / 2;
  };
  auto twice = [&](int v) -> Result<int> {
    VT_ASSIGN_OR_RETURN(int h, half(v));
    return h * 4;
  };
  // half(4) is 2 and 2 * 4 is 8. half(3) fails, so the macro returns its error before the
  // multiplication.
  EXPECT_EQ(*twice(4), 8);
  EXPECT_EQ(twice(3).error().Message(), "odd: 3");
  // error() may be called on a result that holds a value; it then refers to a shared success
  // error.
  EXPECT_TRUE(twice(4).error().ok());

  // A result from a success error would be "not ok" without a failure, and
  // the macro would hand success up as the error: refused where it is built.
  auto from_nothing = []() -> Result<int> { return Error(); };
  auto caller = [&]() -> Error {
    VT_ASSIGN_OR_RETURN(int v, from_nothing());
    (void)v;
    return Error::New("unreachable");
  };
  EXPECT_THROW((void)from_nothing(), Panic);
  EXPECT_THROW((void)caller(), Panic);
}

TEST(ErrorSource, Classification) {
  Error plain = Error::New("boom");
  Error down = DownstreamErrorf("db: %w", plain);
  Error plug = PluginError(plain);
  // Rows to compare: "refused" is not downstream in general but is for HTTP; "eof over net" and
  // "bare eof" differ only in the NetError around the cause; "downstream" still gives 500, because
  // a source tag has no effect on the status.
  struct Case {
    const char* name;
    Error err;
    bool downstream, plugin, http;
    int status;
  } cases[] = {
      {"plain", plain, false, false, false, 500},
      {"downstream", Wrap(down, "q"), true, false, true, 500},
      {"plugin", plug, false, true, false, 500},
      {"canceled", Wrap(kCanceled, "q"), true, false, true, 500},
      {"grpc cancelled", Error(std::make_shared<StatusCodeError>(1, "x")), true, false, true, 500},
      {"deadline", Errorf("poll: %w", kDeadlineExceeded), true, false, true, 504},
      {"net timeout", NetError("read", "", plain, true), true, false, true, 504},
      {"refused", NetError("dial", "1.2.3.4:5", SysError("connect", ECONNREFUSED)), false, false,
       true, 502},
      {"permission", SysError("open", EACCES), false, false, false, 401},
      {"eof over net", NetError("read", "", kEOF), false, false, true, 500},
      {"bare eof", kEOF, false, false, false, 500},
      {"dns", Error(std::make_shared<DnsErrorImpl>("h", "no such host", true)), false, false, true,
       500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream) << c.name;
    EXPECT_EQ(IsPluginError(c.err), c.plugin) << c.name;
    EXPECT_EQ(IsDownstreamHTTPError(c.err), c.http) << c.name;
    EXPECT_EQ(GuessErrorStatus(c.err), c.status) << c.name;
  }
  // The tag adds no text of its own to the message.
  EXPECT_EQ(down.Message(), "db: boom");
  EXPECT_EQ(*ErrorSourceOf(Wrap(down, "x")), "downstream");
  EXPECT_FALSE(ErrorSourceOf(plain).has_value());
  EXPECT_EQ(SourceOrPlugin("bogus"), "plugin");
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

TEST(ErrorSource, ContextHolder) {
  Context bare;
  EXPECT_EQ(SourceFromContext(bare), "plugin");
  EXPECT_EQ(WithDownstreamSource(bare).Message(),
            "the provided context does not have a status source");
  Context ctx = InitSource(bare);
  static const ContextKey<int> kKey{"x"};
  Context child = ctx.WithValue(kKey, 1);
  EXPECT_EQ(SourceFromContext(child), "plugin");
  // The source is set through the child and read back through its parent, which works because the
  // context stores a pointer to the holder, not the string itself.
  ASSERT_TRUE(WithDownstreamSource(child).ok());
  EXPECT_EQ(SourceFromContext(ctx), "downstream");  // one holder per call
}

// A process ends with threads nobody joins (deadline timers, the call
// watcher, handlers a shutdown gave up on); they compare and classify
// errors while `exit` destroys static objects. The sentinels, the source
// markers and the empty error of a Result stay valid through it.
TEST(ErrorDeathTest, SentinelsOutliveExit) {
  // This style runs the test binary anew for the child instead of only forking, which suits a body
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);  // an exit that hangs fails too
        for (int t = 0; t < 4; ++t) {
          // These threads loop without end and are detached, so they keep running while exit
          // destroys static objects. The short sleep before exit lets them get into the loop. A
          // wrong answer aborts, and the child then fails the expected exit code of 0.
          std::thread([] {
            const Error timeout = Errorf("poll: %w", kDeadlineExceeded);
            const Error plugin = PluginError(Error::New("bad"));
            const Result<int> value = 1;
            for (;;) {
              for (const Error& e :
                   {kCanceled, kDeadlineExceeded, kIODeadline, kEOF, kUnexpectedEOF}) {
                // Copying changes the reference count, so the sentinel's shared state is exercised
                // as well as its address.
                Error copy = e;
                if (!Is(copy, e)) std::abort();
              }
              // These calls reach the two source markers, which are function-local statics, unlike
              // the sentinels above.
              if (!IsDownstreamError(timeout) || !IsPluginError(plugin)) std::abort();
              if (!value.error().ok()) std::abort();
            }
          }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vt
