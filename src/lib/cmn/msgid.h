// Named catalogue messages: the id of a message (its set and number), typed with the C
// types of its arguments, and packing and reporting by id. The ids themselves (kMsg<Name>)
// are generated at build time from the message table (src/lib/cmn/cat/messages.txt) into
// cmn/cat/msgids.h, which includes this.
// Rules: code names its catalogue messages only through the generated ids, so that a
// message the table lacks cannot be named at all; a call whose arguments do not match
// the message's text in number or type does not build (each argument is checked against
// its conversion and passed as the C type the packer reads).
#pragma once

#include <stdarg.h>

#include <type_traits>

#include "cmn/cat/nlscat.h"
#include "cmn/erh.h"
#include "cmn/nls.h"

struct NlsMsgId {
  int set;
  int number;
};

// A named message whose text takes arguments of the given classes, in order.
template <NlsArgType... Types>
struct NlsMsg : NlsMsgId {};

namespace nls_detail {

// Whether a value of type A may stand for an argument of class T: integers of int's size
// at most for "%d" and its kin, any integer for "%ld", any number for "%f", texts (char
// pointers and arrays, nullptr) for "%s", pointers for "%p". Never a std::string, a
// struct or a number for a text.
template <NlsArgType T, typename A>
consteval bool Fits() {
  using P = std::decay_t<A>;
  constexpr bool integer = std::is_integral_v<P> || std::is_enum_v<P>;
  if constexpr (T == NLS_ARG_INT) return integer && sizeof(P) <= sizeof(int);
  if constexpr (T == NLS_ARG_LONG) return integer;
  if constexpr (T == NLS_ARG_DOUBLE) return std::is_arithmetic_v<P>;
  if constexpr (T == NLS_ARG_STRING) return std::is_convertible_v<P, const char*>;
  if constexpr (T == NLS_ARG_POINTER) return std::is_pointer_v<P> || std::is_null_pointer_v<P>;
  return false;
}

// The argument as the C type the packer reads for class T.
template <NlsArgType T, typename A>
auto Pass(const A& value) {
  if constexpr (T == NLS_ARG_INT) return static_cast<int>(value);
  if constexpr (T == NLS_ARG_LONG) return static_cast<long>(value);
  if constexpr (T == NLS_ARG_DOUBLE) return static_cast<double>(value);
  if constexpr (T == NLS_ARG_STRING) return static_cast<const char*>(value);
  if constexpr (T == NLS_ARG_POINTER) return static_cast<const void*>(value);
}

template <typename Msg, typename... A>
inline constexpr bool kFit = false;
template <NlsArgType... T, typename... A>
requires(sizeof...(T) ==
         sizeof...(A)) inline constexpr bool kFit<NlsMsg<T...>, A...> = (Fits<T, A>() && ...);

}  // namespace nls_detail

// True when the arguments A... may be passed to the message Msg (an NlsMsg, such as
// decltype(kMsgBdaStat)).
template <typename Msg, typename... A>
inline constexpr bool kNlsArgumentsFit = nls_detail::kFit<std::remove_cvref_t<Msg>, A...>;

#define NLS_CHECK_ARGUMENTS(T, A)                                                     \
  static_assert(sizeof...(A) == sizeof...(T),                                         \
                "this message takes another number of arguments: see its text in "    \
                "src/lib/cmn/cat/messages.txt");                                      \
  static_assert(kNlsArgumentsFit<NlsMsg<T...>, A...> || sizeof...(A) != sizeof...(T), \
                "an argument does not fit its conversion in the message's text: see " \
                "src/lib/cmn/cat/messages.txt")

// NlsPackMessage of a named message.
template <NlsArgType... T, typename... A>
const char* NlsPackId(NlsMsg<T...> id, const A&... args) {
  NLS_CHECK_ARGUMENTS(T, A);
  if constexpr (kNlsArgumentsFit<NlsMsg<T...>, A...>)
    return NlsPackMessageNested(id.set, id.number, 0, nls_detail::Pass<T>(args)...);
  else
    return "";
}

// NlsPackMessageNested of a named message.
template <NlsArgType... T, typename... A>
const char* NlsPackIdNested(NlsMsg<T...> id, unsigned nested, const A&... args) {
  NLS_CHECK_ARGUMENTS(T, A);
  if constexpr (kNlsArgumentsFit<NlsMsg<T...>, A...>)
    return NlsPackMessageNested(id.set, id.number, nested, nls_detail::Pass<T>(args)...);
  else
    return "";
}

// NlsGetMessage of a named message.
template <NlsArgType... T, typename... A>
const char* NlsGetId(NlsMsg<T...> id, const A&... args) {
  NLS_CHECK_ARGUMENTS(T, A);
  if constexpr (kNlsArgumentsFit<NlsMsg<T...>, A...>)
    return NlsGetMessage(id.set, id.number, nls_detail::Pass<T>(args)...);
  else
    return "";
}

// Reports the named message `id` with its arguments (ERH_FULL_REPORT_PACKED of its packed
// form): the one way the code reports a catalogue message of its own.
#define ERH_REPORT_MSG(function, level, id, ...)                                              \
  ErhFullReportPackedM((function), (level), NlsPackId((id)__VA_OPT__(, ) __VA_ARGS__), rcsId, \
                       __LINE__)
