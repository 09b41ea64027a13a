/*
 * The word every record is made of.
 *
 * Every record is a sequence of words, each as wide as an address on the
 * target (intptr_t): field k lies at byte offset k * sizeof(intptr_t).  On a
 * 32-bit target this gives the classic 32-bit layouts (48-byte module record,
 * 32-byte pin declaration, 108-byte main-entry record); on a 64-bit target
 * every offset doubles.  A word that carries a 32-bit quantity holds it in its
 * low 32 bits: readers look at the low 32 bits only, writers sign-extend
 * signed values and zero-extend unsigned ones.  All values are little-endian.
 */
#ifndef WB_WORDS_H
#define WB_WORDS_H

#include <stddef.h>
#include <stdint.h>

typedef intptr_t WBWord;

#if defined(__cplusplus)
#define WB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define WB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define WB_ASSERT_WORD(type, field, k)                                                             \
    WB_STATIC_ASSERT(offsetof(type, field) == (k) * sizeof(WBWord),                                \
                     #type "." #field " must be word " #k)
#define WB_ASSERT_WORDS(type, n)                                                                   \
    WB_STATIC_ASSERT(sizeof(type) == (n) * sizeof(WBWord), #type " must be " #n " words")

#endif /* WB_WORDS_H */
