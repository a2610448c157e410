/* Predicts a few cases with small hand-made forests through the standalone
 * host: the library called from plain C. */
#include <stdio.h>

#include "thornbeck.h"
#include "thornbeck_host.h"

/* Two regression trees of three nodes over two numeric variables:
 * tree 1 splits x1 at 2.5, tree 2 splits x2 at 10. */
static void regression_example(void) {
    int nVar = 2, nCase = 4, ntree = 2, maxNodes = 3, maxLevels = 1;
    double x[] = {1.0, 5.0, 3.0, 15.0, 2.0, 12.0, 4.0, 8.0};
    int leftChild[] = {2, 0, 0, 2, 0, 0};
    int rightChild[] = {3, 0, 0, 3, 0, 0};
    int nodeState[] = {-3, -1, -1, -3, -1, -1};
    double splitPoint[] = {2.5, 0, 0, 10.0, 0, 0};
    double nodeValue[] = {5.0, 1.0, 9.0, 5.0, 2.0, 8.0};
    int splitVar[] = {1, 0, 0, 2, 0, 0};
    int nodeCount[] = {3, 3};
    int levelCount[] = {1, 1};
    double yPred[4] = {0};
    int keep = 0, doProx = 1;
    double proximity[16] = {0};
    int terminalNode[4];
    regForest(x, yPred, &nVar, &nCase, &ntree, leftChild, rightChild, nodeState, &maxNodes,
              splitPoint, nodeValue, splitVar, nodeCount, levelCount, &maxLevels, &keep, NULL,
              &doProx, proximity, &keep, terminalNode);
    printf("regression forest (2 trees)\ncase  x1    x2    prediction\n");
    for (int n = 0; n < nCase; ++n)
        printf("%4d  %4.1f  %4.1f  %6.3f\n", n + 1, x[2 * n], x[2 * n + 1], yPred[n]);
    printf("proximity of cases 1 and 3: %.2f\n\n", proximity[0 + 2 * 4]);
}

/* One classification tree splitting a categorical variable (levels 1..3):
 * levels 1 and 3 go left to class 1, level 2 right to class 2. */
static void classification_example(void) {
    int nVar = 1, nCase = 3, nClass = 2, maxLevels = 3, maxNodes = 3, ntree = 1;
    double x[] = {1.0, 2.0, 3.0};
    double splitPoint[] = {5.0, 0, 0}; /* subset code 0b101 */
    double cutoff[] = {0.5, 0.5};
    double votes[6];
    int childPair[] = {2, 3, 0, 0, 0, 0};
    int nodeState[] = {1, -1, -1};
    int levelCount[] = {3};
    int nodeClass[] = {0, 1, 2};
    int treeClass[3], predClass[3] = {0, 0, 0}, terminalNode[3];
    int splitVar[] = {1, 0, 0};
    int nodeCount[] = {3};
    int no = 0;
    classForest(&nVar, &nCase, &nClass, &maxLevels, &maxNodes, &ntree, x, splitPoint, NULL, cutoff,
                votes, childPair, nodeState, levelCount, nodeClass, treeClass, predClass, splitVar,
                terminalNode, nodeCount, &no, &no, NULL, &no);
    printf("classification forest (1 tree)\ncase  level  class\n");
    for (int n = 0; n < nCase; ++n) printf("%4d  %5.0f  %5d\n", n + 1, x[n], predClass[n]);
}

static void run(void *unused) {
    (void)unused;
    regression_example();
    classification_example();
}

int main(void) {
    hostSetSeed(1);
    return hostCall(run, NULL) == THORNBECK_HOST_OK ? 0 : 1;
}
