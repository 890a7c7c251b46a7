/* NAVO_API marks what libnavo exports: the public C++ classes and functions and the C
 * interface. The library is built with hidden visibility, so whatever lacks the mark stays
 * inside it. Plain C, so that navo.h can include it as the C++ headers do. */
#ifndef NAVO_EXPORT_H
#define NAVO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define NAVO_API __attribute__((visibility("default")))
/* A member of an exported class that stays inside the library: a private constructor that
 * takes the implementation, reached only through the library's own access struct. */
#define NAVO_HIDDEN __attribute__((visibility("hidden")))
#else
#define NAVO_API
#define NAVO_HIDDEN
#endif

#endif /* NAVO_EXPORT_H */
