/* Language and visibility glue of the public headers, so that one set of
 * headers serves C++ callers (names in namespace zeb) and C callers (C11:
 * plain records, enumerations and the functions whose types C has).
 *
 *   XR1_API             marks what the shared library exports; everything
 *                       else is built hidden.
 *   XR1_C_BEGIN/END     C linkage for a group of declarations: the symbol
 *                       names are the plain names in both languages.
 *   XR1_NS_BEGIN/END    namespace zeb in C++, nothing in C.
 *   XR1_BASE(type)      the fixed underlying type of an enumeration in C++;
 *                       C enumerations are int.
 */
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define XR1_API __attribute__((visibility("default")))
#else
#define XR1_API
#endif

#ifdef __cplusplus
#define XR1_C_BEGIN extern "C" {
#define XR1_C_END }
#define XR1_NS_BEGIN namespace zeb {
#define XR1_NS_END }
#define XR1_BASE(type) : type
#else
#define XR1_C_BEGIN
#define XR1_C_END
#define XR1_NS_BEGIN
#define XR1_NS_END
#define XR1_BASE(type)
#endif
