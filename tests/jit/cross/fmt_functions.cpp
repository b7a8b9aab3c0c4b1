// fmt's compiled functions, built once for the target: its sysroot has no
// libfmt, and with fmt's headers alone (FMT_HEADER_ONLY) every source that
// formats compiled them again, about 4 of a source's 7 processor-seconds.
// What the other sources' fmt headers declare and leave to the library:
// the non-template functions (format-inl.h, FMT_FUNC empty without
// FMT_HEADER_ONLY) and the templates format.h declares extern.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
