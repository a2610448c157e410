// The order in which a node's present factor levels are scanned: by key,
// ties by level number. Both trainers order their levels through it.
#ifndef THORNBECK_LEVEL_ORDER_H
#define THORNBECK_LEVEL_ORDER_H

#include <algorithm>
#include <cmath>

namespace thornbeck {

// Writes into order[0 .. present) the entries 0 .. present - 1 sorted by
// key, equal keys by level. Returns false, leaving order unsorted, when a
// key is not a number (the levels cannot then be ordered).
inline bool orderLevelsByKey(const double *key, const int *level, int present, int *order) {
    bool numbers = true;
    for (int i = 0; i < present; ++i) {
        numbers = numbers && !std::isnan(key[i]);
        order[i] = i;
    }
    if (!numbers) return false;
    std::sort(order, order + present, [key, level](int a, int b) {
        return key[a] < key[b] || (key[a] == key[b] && level[a] < level[b]);
    });
    return true;
}

}  // namespace thornbeck

#endif
