// thornbeck_importanceTest: the null distribution made of the importances
// at or below 0 and the negative ones mirrored, and the share of it above
// each importance, worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "thornbeck.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ImportanceTest, PValuesAreTheShareOfTheNullAboveEachImportance) {
    struct Case {
        const char *name;
        std::vector<double> importance;
        int nullSize;
        std::vector<double> p;
    };
    const Case cases[] = {
        // Null {-2, -1, 0, 1, 2}.
        {"mixed", {3, -1, 0, 0.5, -2, 1.5}, 5, {0.0, 0.6, 0.4, 0.4, 0.8, 0.2}},
        // A tie with a null value counts that value as not above.
        {"ties", {1, -1, -1}, 4, {0.0, 0.5, 0.5}},
        // A NaN importance takes no part and gets no p-value.
        {"nan", {kNaN, -0.5, 2}, 2, {kNaN, 0.5, 0.0}},
        // Nothing at or below 0: no null distribution.
        {"allPositive", {1, 2, 3}, 0, {kNaN, kNaN, kNaN}},
        {"none", {}, 0, {}},
    };
    for (const Case &c : cases) {
        std::vector<double> importance = c.importance;
        int nVar = static_cast<int>(importance.size());
        std::vector<double> p(importance.size() + 1, -1.0);
        int nullSize = -1;
        thornbeck_importanceTest(importance.data(), &nVar, p.data(), &nullSize);
        EXPECT_EQ(nullSize, c.nullSize) << c.name;
        for (size_t v = 0; v < c.p.size(); ++v) {
            if (std::isnan(c.p[v])) {
                EXPECT_TRUE(std::isnan(p[v])) << c.name << " " << v;
            } else {
                EXPECT_DOUBLE_EQ(p[v], c.p[v]) << c.name << " " << v;
            }
        }
        EXPECT_EQ(p[c.p.size()], -1.0) << c.name << ": written past the end";
    }
}

}  // namespace
