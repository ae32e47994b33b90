/* quarn: the C interface of the Vantrel SQL warehouse driver core.
 * Every entry point is named quarn_* and is the only kind of symbol the
 * shared library exports. */
#ifndef QUARN_QUARN_H
#define QUARN_QUARN_H

#if defined(__GNUC__)
#define QUARN_EXPORT __attribute__((visibility("default")))
#else
#define QUARN_EXPORT
#endif

#endif /* QUARN_QUARN_H */
