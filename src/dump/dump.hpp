// The value dump: an indented, optionally coloured picture of maps, texts and lists of texts,
// headed by the place in the source that asked for it.
//
//   dump::DumpValues(routersMap);  // on the standard dumper, i.e. standard output
//
// prints, with colour off,
//
//   PRINT AT app::RunApplication(application.cpp:42)
//   app::RouterTable { #len=1
//     "app1": app::Router { #len=1
//       "rule": std::string("/one"), #len=4
//     },
//   },
//
// Types show under the names given by `dump::TypeName<T>::kName` (specialise it next to your
// type); std::string, std::string_view and the standard maps and lists have names built in.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace dump {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// The same interface where the standard library lacks it (clang 14 with libstdc++ 12); the
// routine is then its plain name.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

// Where a dump's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor; failed writes are ignored.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

struct Settings {
  std::string indentUnit = "  ";
  int maxDepth = 5;  // values at depth 0..maxDepth are expanded
  bool showHeader = true;
  bool colour = false;
};

// Readable type name of T, e.g.
//   template <> struct dump::TypeName<app::Router> {
//     static constexpr std::string_view kName = "app::Router";
//   };
template <typename T>
struct TypeName;

template <>
struct TypeName<std::string> {
  static constexpr std::string_view kName = "std::string";
};
template <>
struct TypeName<std::string_view> {
  static constexpr std::string_view kName = "std::string_view";
};

namespace internal {

template <typename T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
  m.size();
}
&&Text<typename T::key_type>;

template <typename T>
concept TextList = !Text<T> && !MapLike<T> && requires(const T& l) {
  typename T::value_type;
  l.begin();
  l.end();
  l.size();
}
&&Text<typename T::value_type>;

template <typename T>
concept Named = requires {
  { TypeName<T>::kName } -> std::convertible_to<std::string_view>;
};

template <typename T>
struct StdTemplate {
  static constexpr std::string_view kPrefix{};
};
template <typename K, typename V, typename... Rest>
struct StdTemplate<std::unordered_map<K, V, Rest...>> {
  static constexpr std::string_view kPrefix = "std::unordered_map<";
};
template <typename K, typename V, typename... Rest>
struct StdTemplate<std::map<K, V, Rest...>> {
  static constexpr std::string_view kPrefix = "std::map<";
};
template <typename V, typename... Rest>
struct StdTemplate<std::vector<V, Rest...>> {
  static constexpr std::string_view kPrefix = "std::vector<";
};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename V, std::size_t N>
struct IsStdArray<std::array<V, N>> : std::true_type {};

template <typename T>
std::string TypeNameOf() {
  if constexpr (Named<T>) {
    return std::string(TypeName<T>::kName);
  } else if constexpr (Text<T>) {
    return "const char*";
  } else if constexpr (MapLike<T>) {
    const std::string_view prefix =
        StdTemplate<T>::kPrefix.empty() ? "map<" : StdTemplate<T>::kPrefix;
    return std::string(prefix) + TypeNameOf<typename T::key_type>() + ", " +
           TypeNameOf<typename T::mapped_type>() + ">";
  } else if constexpr (IsStdArray<T>::value) {
    return "std::array<" + TypeNameOf<typename T::value_type>() + ", " +
           std::to_string(std::tuple_size_v<T>) + ">";
  } else {
    const std::string_view prefix =
        StdTemplate<T>::kPrefix.empty() ? "list<" : StdTemplate<T>::kPrefix;
    return std::string(prefix) + TypeNameOf<typename T::value_type>() + ">";
  }
}

// Built once per type.
template <typename T>
const std::string& CachedTypeName() {
  static const std::string name = TypeNameOf<T>();
  return name;
}

template <typename T>
std::size_t CapacityOf(const T& list) {
  if constexpr (requires { list.capacity(); }) {
    return list.capacity();
  } else {
    return list.size();
  }
}

}  // namespace internal

// Writes pictures of values to a sink. The bytes are collected in a 64 KiB buffer and handed to
// the sink when it is full and at the end of every dump. Not thread-safe: one dump at a time.
class Dumper {
 public:
  Dumper(Sink& sink, Settings settings);
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // The header line for `where` (left out when the position is unknown or the header is off),
  // then the picture of each value, each starting at depth 0.
  template <typename... Values>
  void Dump(const SourceLocation& where, const Values&... values) {
    Begin(where);
    (Value(values), ...);
    End();
  }

 private:
  template <typename T>
  void Value(const T& value) {
    if (depth_ > settings_.maxDepth) {
      if constexpr (internal::Text<T>) {
        OverDepth(std::string_view(value));
      } else {
        OverDepth(internal::CachedTypeName<T>());
      }
      return;
    }
    if constexpr (internal::Text<T>) {
      TextLine(internal::CachedTypeName<T>(), std::string_view(value));
    } else if constexpr (internal::MapLike<T>) {
      OpenMap(internal::CachedTypeName<T>(), value.size());
      for (const auto& [key, mapped] : value) {
        EnterEntry(std::string_view(key));
        Value(mapped);
        LeaveEntry();
      }
      Close("},\n");
    } else if constexpr (internal::TextList<T>) {
      OpenList(internal::CachedTypeName<T>(), value.size(), internal::CapacityOf(value));
      for (const auto& element : value) {
        EnterElement();
        Value(element);
        LeaveEntry();
      }
      Close("],\n");
    } else {
      static_assert(internal::Text<T> || internal::MapLike<T> || internal::TextList<T>,
                    "the dump shows maps with text keys, texts and lists of texts");
    }
  }

  void Begin(const SourceLocation& where);
  void End();
  void TextLine(std::string_view typeName, std::string_view text);
  void OpenMap(std::string_view typeName, std::size_t size);
  void OpenList(std::string_view typeName, std::size_t size, std::size_t capacity);
  void EnterEntry(std::string_view key);
  void EnterElement();
  void LeaveEntry();
  void Close(std::string_view closing);
  void OverDepth(std::string_view shortForm);

  void SetDepth(int depth);
  void StartLine();
  void Put(std::string_view bytes) {
    if (bytes.size() <= kBufferSize - used_) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      PutAcrossFlush(bytes);
    }
  }
  void PutAcrossFlush(std::string_view bytes);
  void PutColoured(std::string_view start, std::string_view element);
  void PutLengthNote(std::size_t length);
  void Flush();

  static constexpr std::size_t kBufferSize = std::size_t{64} * 1024;

  Sink* sink_;
  Settings settings_;
  std::unique_ptr<char[]> buffer_;  // NOLINT(modernize-avoid-c-arrays): kBufferSize heap bytes
  std::size_t used_ = 0;
  int depth_ = 0;
  std::vector<std::string> indents_;  // the indentation of each depth reached so far
  std::string_view indent_;
  std::string quoted_;  // the current key in quoted form, reused
  bool valueFollowsKey_ = false;
};

// The one process-wide dumper: standard output, two-space indent, depth limit 5, header on, colour
// as decided at process start.
Dumper& StandardDumper();

// Dumps one to four values on the standard dumper, headed by the position of the call:
//   dump::DumpValues(routersMap);
// (One overload per count: a defaulted position cannot follow a deduced parameter pack.)
template <typename A>
void DumpValues(const A& a, const SourceLocation& where = SourceLocation::current()) {
  StandardDumper().Dump(where, a);
}
template <typename A, typename B>
void DumpValues(const A& a, const B& b, const SourceLocation& where = SourceLocation::current()) {
  StandardDumper().Dump(where, a, b);
}
template <typename A, typename B, typename C>
void DumpValues(const A& a, const B& b, const C& c,
                const SourceLocation& where = SourceLocation::current()) {
  StandardDumper().Dump(where, a, b, c);
}
template <typename A, typename B, typename C, typename D>
void DumpValues(const A& a, const B& b, const C& c, const D& d,
                const SourceLocation& where = SourceLocation::current()) {
  StandardDumper().Dump(where, a, b, c, d);
}

}  // namespace dump
