/*
 * Picks the parameter that costs least to turn into the given keyword, by weighted edit distance
 * over UTF-8 bytes. Each candidate gets a cost budget from the two lengths, cut to one below the
 * best distance so far, so an earlier parameter wins a tie. The distance routine may give up early
 * on that budget: a result above it means only "too far", not an exact cost.
 */
#include "suggest.h"

#include <stdint.h>

namespace clipgate {

namespace {

// The interpreter's weights: a case flip costs half of any other edit.
constexpr size_t kMoveCost = 2;
constexpr size_t kCaseCost = 1;
constexpr size_t kMaxStringSize = 40;

size_t substitution_cost(char a, char b)
{
    // Both cases of a letter share their low five bits ('A' is 65, 'a' is 97, both give 1), so a
    // mismatch here rules out a case flip.
    if ((a & 31) != (b & 31))
        return kMoveCost;
    if (a == b)
        return 0;
    if ('A' <= a && a <= 'Z')
        a += 'a' - 'A';
    if ('A' <= b && b <= 'Z')
        b += 'a' - 'A';
    return a == b ? kCaseCost : kMoveCost;
}

size_t levenshtein(const char *a, size_t a_size, const char *b, size_t b_size, size_t max_cost)
{
    while (a_size && b_size && a[0] == b[0]) {
        a++, a_size--;
        b++, b_size--;
    }
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1])
        a_size--, b_size--;
    if (a_size == 0 || b_size == 0)
        return (a_size + b_size) * kMoveCost;
    // The row buffer holds 40 entries, so the limit applies to what trimming leaves, not to the
    // full names.
    if (a_size > kMaxStringSize || b_size > kMaxStringSize)
        return max_cost + 1;
    if (b_size < a_size) {
        const char *t = a;
        a = b, b = t;
        size_t s = a_size;
        a_size = b_size, b_size = s;
    }
    if ((b_size - a_size) * kMoveCost > max_cost)
        return max_cost + 1;

    size_t row[kMaxStringSize];
    for (size_t i = 0; i < a_size; i++)
        row[i] = (i + 1) * kMoveCost;
    size_t result = 0;
    for (size_t bi = 0; bi < b_size; bi++) {
        // The left cell starts at the diagonal's value. This cannot lower a result, as a
        // substitution from that diagonal costs at most kMoveCost too.
        size_t distance = result = bi * kMoveCost;
        size_t minimum = SIZE_MAX;
        for (size_t ai = 0; ai < a_size; ai++) {
            size_t substitute = distance + substitution_cost(b[bi], a[ai]);
            distance = row[ai];
            size_t insert_delete = (result < distance ? result : distance) + kMoveCost;
            result = insert_delete < substitute ? insert_delete : substitute;
            row[ai] = result;
            if (result < minimum)
                minimum = result;
        }
        if (minimum > max_cost)
            return max_cost + 1;
    }
    return result;
}

}  // namespace

PyObject *suggest_keyword(PyObject *const *params, int nparams, PyObject *keyword)
{
    Py_ssize_t name_size;
    const char *name = PyUnicode_AsUTF8AndSize(keyword, &name_size);
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *best = nullptr;
    Py_ssize_t best_distance = PY_SSIZE_T_MAX;
    for (int i = 0; i < nparams; i++) {
        Py_ssize_t item_size;
        const char *item = PyUnicode_AsUTF8AndSize(params[i], &item_size);
        if (!item) {
            PyErr_Clear();
            return nullptr;
        }
        if (PyUnicode_CompareWithASCIIString(keyword, item) == 0)
            continue;
        // No more than a third of the characters involved may need changing.
        Py_ssize_t max_distance = (name_size + item_size + 3) * (Py_ssize_t)kMoveCost / 6;
        // For "colour" against "color" the budget is 14 * 2 / 6 = 4; trimming leaves "u" against
        // nothing, cost 2, so later parameters are allowed 1.
        if (max_distance > best_distance - 1)
            max_distance = best_distance - 1;
        Py_ssize_t distance = (Py_ssize_t)levenshtein(name, name_size, item, item_size,
                                                      (size_t)max_distance);
        if (distance > max_distance)
            continue;
        if (!best || distance < best_distance) {
            best = params[i];
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace clipgate
