// The part of GoogleTest that the layer's contract tests use, for the
// Windows build of those tests: MinGW's win32-threads toolchain cannot build
// GoogleTest itself (it lacks std::mutex, which GoogleTest's Windows port
// needs). Included as <gtest/gtest.h> in place of the real one, so that one
// test body states the contract on Linux and on Windows. Tests run in the
// order they are defined; the output and the exit code follow GoogleTest's.
#ifndef KORIMBA_TESTS_WINDOWS_CONTRACT_GTEST_H
#define KORIMBA_TESTS_WINDOWS_CONTRACT_GTEST_H

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace testing {

// Provides a small test runner: each TEST or TEST_F expands to a subclass of Test and a static
// Registrar, which appends a factory to a process-wide registry during static initialization, and
// RunAllTests later walks that registry. Before each test it resets the one shared State, runs
// SetUp, TestBody and TearDown on a fresh instance, and prints a verdict. A check macro evaluates
// its condition and, on failure, builds a Reporter that marks the test failed at once; the text
// streamed after the macro is gathered in a Message and printed when that Message is assigned to
// the Reporter. SCOPED_TRACE pushes onto State's trace stack for the life of a block.
class Test {
   public:
    virtual ~Test() = default;
    virtual void SetUp() {}
    virtual void TearDown() {}
    virtual void TestBody() = 0;
};

namespace internal {

// make returns a new instance on the heap, which RunAllTests deletes; suite and name are the
// string literals the macro stringized.
struct Registered {
    const char* suite;
    const char* name;
    Test* (*make)();
};

// A function-local static is built on first use, so registrars running in any translation unit's
// static initialization find it ready.
inline std::vector<Registered>& registry() {
    static std::vector<Registered> tests;
    return tests;
}

// One State serves the whole process; RunAllTests replaces it with a fresh one before each test,
// and traces works as a stack of SCOPED_TRACE texts.
struct State {
    bool failed = false;  // the current test
    bool fatal = false;   // an ASSERT failed in the current function
    bool skipped = false;
    std::vector<std::string> traces;
};
inline State& state() {
    static State s;
    return s;
}

// Detects through void_t whether const T can be streamed to an ostream: an int can, a struct
// without operator<< cannot and prints as "(a value)".
template <typename T, typename = void>
struct Printable : std::false_type {};
template <typename T>
struct Printable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>> : std::true_type {
};

// Declared ahead so that the vector overload below can call the generic form for its elements.
template <typename T>
std::string show(const T& value);
template <typename T>
std::string show(const std::vector<T>& values) {
    // Elements are joined with ", " inside braces, so {1, 2} prints "{ 1, 2 }" and an empty vector
    // prints "{  }".
    std::string out = "{ ";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + show(values[i]);
    return out + " }";
}
inline std::string show(const std::string& value) { return "\"" + value + "\""; }
// A null pointer prints "(null)" instead of being used to build a std::string.
inline std::string show(const char* value) { return value ? "\"" + std::string(value) + "\"" : "(null)"; }
// Without this overload, a char* would pick the generic template as an exact match over the const
// char* overload, and it would not be quoted.
inline std::string show(char* value) { return show(static_cast<const char*>(value)); }
template <typename T>
std::string show(const T& value) {
    if constexpr (Printable<T>::value) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return "(a value)";
    }
}

// What a failed expectation streams after it.
class Message {
   public:
    template <typename T>
    Message& operator<<(const T& value) {
        out_ << value;
        return *this;
    }
    std::string text() const { return out_.str(); }

   private:
    std::ostringstream out_;
};

// Reports one failed expectation, with its place, the values, the message
// streamed into it and the scoped traces, once that message is complete.
class Reporter {
   public:
    // The failure is recorded here, before any message exists; the printing waits for operator=,
    // which runs only after every << on the Message has been evaluated, because assignment binds
    // last.
    Reporter(const char* file, int line, bool fatal, std::string what)
        : file_(file), line_(line), what_(std::move(what)) {
        state().failed = true;
        if (fatal) state().fatal = true;
    }
    void operator=(const Message& message) const {
        // The report reads "file:line: Failure", then the comparison text, then the streamed
        // message if there is one, then each trace with the innermost first, since the stack is
        // read from its end.
        std::string text = std::string(file_) + ":" + std::to_string(line_) + ": Failure\n" + what_;
        if (!message.text().empty()) text += "\n" + message.text();
        for (auto t = state().traces.rbegin(); t != state().traces.rend(); ++t) text += "\nGoogle Test trace: " + *t;
        std::cout << text << std::endl;
    }

   private:
    const char* file_;
    int line_;
    std::string what_;
};

// Pushes its entry on construction and pops it on destruction, so the stack follows the nesting of
// scopes.
class Trace {
   public:
    Trace(const char* file, int line, const Message& message) {
        state().traces.push_back(std::string(file) + ":" + std::to_string(line) + ": " + message.text());
    }
    ~Trace() { state().traces.pop_back(); }
};

// Always returns true, so GTEST_SKIP always returns; the Message statement after it is compiled
// but never runs, so the streamed reason is not printed.
inline bool skip_now() { return state().skipped = true; }

template <typename A, typename B>
std::string compared(const char* a_text, const char* b_text, const char* op, const A& a, const B& b) {
    return std::string("Expected: (") + a_text + ") " + op + " (" + b_text + "), actual: " + show(a) + " vs " + show(b);
}

struct Registrar {
    Registrar(const char* suite, const char* name, Test* (*make)()) { registry().push_back({suite, name, make}); }
};

}  // namespace internal

// A fatal or skipped state left by SetUp stops TestBody, but TearDown runs in every case; a failed
// test is reported as failed even if it was also skipped, and the exit code is 1 when at least one
// test failed, otherwise 0.
inline int RunAllTests() {
    int failed = 0;
    for (const internal::Registered& t : internal::registry()) {
        std::cout << "[ RUN      ] " << t.suite << "." << t.name << std::endl;
        internal::state() = internal::State();
        Test* test = t.make();
        test->SetUp();
        if (!internal::state().fatal && !internal::state().skipped) {
            test->TestBody();
        }
        internal::state().fatal = false;
        test->TearDown();
        delete test;
        const char* verdict = internal::state().failed    ? "[  FAILED  ] "
                              : internal::state().skipped ? "[  SKIPPED ] "
                                                          : "[       OK ] ";
        failed += internal::state().failed ? 1 : 0;
        std::cout << verdict << t.suite << "." << t.name << std::endl;
    }
    std::cout << "[==========] " << internal::registry().size() << " tests ran, " << failed << " failed." << std::endl;
    return failed == 0 ? 0 : 1;
}

}  // namespace testing

// TEST(Control, Passes) names its class Control_Passes_Test.
#define KORIMBA_TEST_CLASS(suite, name) suite##_##name##_Test
// The braced body written after the macro becomes the definition of TestBody; the registrar is
// static so that each translation unit keeps its own.
#define TEST_F(fixture, name)                                                                         \
    class KORIMBA_TEST_CLASS(fixture, name) : public fixture {                                        \
       public:                                                                                        \
        void TestBody() override;                                                                     \
    };                                                                                                \
    static ::testing::internal::Registrar fixture##_##name##_registrar(                               \
        #fixture, #name, []() -> ::testing::Test* { return new KORIMBA_TEST_CLASS(fixture, name); }); \
    void KORIMBA_TEST_CLASS(fixture, name)::TestBody()
#define TEST(suite, name) TEST_F_PLAIN(suite, name)
#define TEST_F_PLAIN(suite, name)                                                                 \
    class KORIMBA_TEST_CLASS(suite, name) : public ::testing::Test {                              \
       public:                                                                                    \
        void TestBody() override;                                                                 \
    };                                                                                            \
    static ::testing::internal::Registrar suite##_##name##_registrar(                             \
        #suite, #name, []() -> ::testing::Test* { return new KORIMBA_TEST_CLASS(suite, name); }); \
    void KORIMBA_TEST_CLASS(suite, name)::TestBody()

// The streamed text after a check attaches to the Message on the right of the =, not to the
// Reporter.
#define KORIMBA_REPORT(fatal, what) \
    ::testing::internal::Reporter(__FILE__, __LINE__, fatal, what) = ::testing::internal::Message()
#define KORIMBA_FAIL_EXPECT(what) KORIMBA_REPORT(false, what)
// Returns only from the function that contains it, which must therefore return void; a caller of a
// helper that failed goes on running.
#define KORIMBA_FAIL_ASSERT(what) return KORIMBA_REPORT(true, what)
// The switch wrapper makes the macro a single statement whose inner if already has its else, so an
// else written after the macro pairs with the caller's own if, and a trailing << still extends the
// failure branch.
#define KORIMBA_CHECK(condition, kind, what) \
    switch (0)                               \
    case 0:                                  \
    default:                                 \
        if (condition) {                     \
        } else                               \
            KORIMBA_FAIL_##kind(what)

// #op turns the operator into text, so one macro serves all six comparisons.
#define KORIMBA_COMPARE(a, b, op, kind) \
    KORIMBA_CHECK((a)op(b), kind, ::testing::internal::compared(#a, #b, #op, (a), (b)))
#define ADD_FAILURE() KORIMBA_REPORT(false, "Failed")
#define EXPECT_EQ(a, b) KORIMBA_COMPARE(a, b, ==, EXPECT)
#define EXPECT_NE(a, b) KORIMBA_COMPARE(a, b, !=, EXPECT)
#define EXPECT_LT(a, b) KORIMBA_COMPARE(a, b, <, EXPECT)
#define EXPECT_LE(a, b) KORIMBA_COMPARE(a, b, <=, EXPECT)
#define EXPECT_GT(a, b) KORIMBA_COMPARE(a, b, >, EXPECT)
#define EXPECT_GE(a, b) KORIMBA_COMPARE(a, b, >=, EXPECT)
#define ASSERT_EQ(a, b) KORIMBA_COMPARE(a, b, ==, ASSERT)
#define ASSERT_NE(a, b) KORIMBA_COMPARE(a, b, !=, ASSERT)
#define ASSERT_LE(a, b) KORIMBA_COMPARE(a, b, <=, ASSERT)
#define ASSERT_GE(a, b) KORIMBA_COMPARE(a, b, >=, ASSERT)
#define EXPECT_TRUE(c) KORIMBA_CHECK(c, EXPECT, "Value of: " #c "\n  Actual: false\nExpected: true")
#define EXPECT_FALSE(c) KORIMBA_CHECK(!(c), EXPECT, "Value of: " #c "\n  Actual: true\nExpected: false")
#define ASSERT_TRUE(c) KORIMBA_CHECK(c, ASSERT, "Value of: " #c "\n  Actual: false\nExpected: true")
#define ASSERT_FALSE(c) KORIMBA_CHECK(!(c), ASSERT, "Value of: " #c "\n  Actual: true\nExpected: false")
// The two levels let __LINE__ expand before pasting, giving trace_42_ rather than a name built
// from __LINE__ itself; two traces on one line would clash.
#define KORIMBA_TRACE_NAME2(line) trace_##line##_
#define KORIMBA_TRACE_NAME(line) KORIMBA_TRACE_NAME2(line)
// The object lives until the end of the enclosing block, and its entry appears in every failure
// reported until then.
#define SCOPED_TRACE(message)                                                         \
    const ::testing::internal::Trace KORIMBA_TRACE_NAME(__LINE__)(__FILE__, __LINE__, \
                                                                  ::testing::internal::Message() << (message))
#define GTEST_SKIP()                             \
    if (::testing::internal::skip_now()) return; \
    ::testing::internal::Message()

#endif
