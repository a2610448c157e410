/*
 * thornbeck: training and prediction with random-forest ensembles.
 *
 * The one public header of the core library. Every routine works on
 * caller-owned arrays of 32-bit ints and IEEE doubles; matrices are
 * column-major (first index fastest). Nothing is validated: the caller
 * keeps every argument within the limits documented with each routine.
 *
 * Three calling conventions:
 *   - the four drivers (classRF, regRF, classForest, regForest) take every
 *     argument as a pointer, so that a host can call them through a
 *     pointer-only foreign-call interface;
 *   - the routines whose names end in an underscore take every argument,
 *     scalars included, by reference;
 *   - the other building blocks take arrays by pointer and counts, flags and
 *     indices by value.
 *
 * The library needs a host: random numbers, transient memory, sorting and
 * console output come from the host services (see thornbeck_host.h for the
 * standalone host; inside R the R host provides them).
 *
 * Usable from C and C++.
 */
#ifndef THORNBECK_H
#define THORNBECK_H

#if defined(_WIN32)
#define THORNBECK_API __declspec(dllexport)
#else
#define THORNBECK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Drivers                                                              */
/* ------------------------------------------------------------------ */

/* Trains a classification forest (44 arguments). */
THORNBECK_API void classRF(double *x, int *dims, int *classLabel, int *nClass,
                           int *levelCount, int *maxLevels, int *sampleSize,
                           int *stratum, int *options, int *ntree,
                           int *nVarTry, int *useClassWeights,
                           double *classWeight, double *cutoff,
                           int *minNodeSize, int *oobClass, int *oobVotes,
                           double *proximity, double *importance,
                           double *importanceSD, double *localImportance,
                           int *maxNodes, int *nodeCount, int *nodeState,
                           int *splitVar, int *childPair, int *nodeClass,
                           double *splitPoint, double *oobErrorRate,
                           int *hasTest, double *xTest, int *testLabel,
                           int *nTest, double *testVotes, int *testClass,
                           int *testLabelled, double *proxTest,
                           double *testErrorRate, int *keptInBag,
                           double *splitGain, int *condMaxSplits,
                           int *lastGroupCode, double *lastPermutedX,
                           int *condVarMask);

/* Trains a regression forest (47 arguments). */
THORNBECK_API void regRF(double *x, double *y, int *dims, int *sampleSize,
                         int *minNodeSize, int *maxNodes, int *ntree,
                         int *nVarTry, int *impOptions, int *levelCount,
                         int *maxLevels, int *traceEvery, int *doProximity,
                         int *oobProx, int *biasCorr, double *oobPred,
                         double *importance, double *localImportance,
                         double *importanceSD, double *proximity,
                         int *nodeCount, int *nodeState, int *leftChild,
                         int *rightChild, double *nodeValue, int *splitVar,
                         double *splitPoint, double *oobMse, int *keepOptions,
                         int *replace, int *hasTest, double *xTest, int *nTest,
                         double *yTest, int *testLabelled, double *testPred,
                         double *proxTest, double *testMse, double *biasCoef,
                         int *oobCount, int *keptInBag, double *nodeSumSq,
                         double *splitGain, int *condMaxSplits,
                         int *lastGroupCode, double *lastPermutedX,
                         int *condVarMask);

/* Classifies cases with a stored classification forest (24 arguments).
 * Position 9 is present for position only and is never read. */
THORNBECK_API void classForest(int *nVar, int *nCase, int *nClass,
                               int *maxLevels, int *maxNodes, int *ntree,
                               double *x, double *splitPoint, void *unused,
                               double *cutoff, double *votes, int *childPair,
                               int *nodeState, int *levelCount, int *nodeClass,
                               int *treeClass, int *predClass, int *splitVar,
                               int *terminalNode, int *nodeCount,
                               int *keepTreePred, int *doProximity,
                               double *proximity, int *keepNodes);

/* Predicts cases with a stored regression forest (21 arguments). */
THORNBECK_API void regForest(double *x, double *yPred, int *nVar, int *nCase,
                             int *ntree, int *leftChild, int *rightChild,
                             int *nodeState, int *maxNodes, double *splitPoint,
                             double *nodeValue, int *splitVar, int *nodeCount,
                             int *levelCount, int *maxLevels,
                             int *keepTreePred, double *keptTreePred,
                             int *doProximity, double *proximity,
                             int *keepNodes, int *terminalNode);

/* ------------------------------------------------------------------ */
/* Regression building blocks                                           */
/* ------------------------------------------------------------------ */

THORNBECK_API void regTree(double *x, double *y, int nVar, int nSample,
                           int *leftChild, int *rightChild, double *splitPoint,
                           double *nodeValue, int *nodeState, int maxNodes,
                           int *nodeCount, int minNodeSize, int nVarTry,
                           int *splitVar, int *levelCount, double *gainSum,
                           int *varUsed, double *nodeSumSq, double *splitGain);

THORNBECK_API void findBestSplit(double *x, int *caseOrder, double *y,
                                 int nVar, int nSample, int nodeStart,
                                 int nodeEnd, int *bestVar, double *bestGain,
                                 double *bestSplit, int *leftEnd, int *noSplit,
                                 int nVarTry, double nodeSum, int nodePop,
                                 int *levelCount);

THORNBECK_API void simpleLinReg(int nPoint, double *xValue, double *yValue,
                                double *coef, double *meanSqResid,
                                int *useCase);

/* ------------------------------------------------------------------ */
/* Classification building blocks                                       */
/* ------------------------------------------------------------------ */

THORNBECK_API void makeA(double *x, int nVar, int nCase, int *levelCount,
                         int *orderMatrix, int *rankMatrix);

THORNBECK_API void modA(int *orderMatrix, int *nInBag, int nCase, int nVar,
                        int *levelCount, int maxLevels, int *caseList,
                        int *inBag);

THORNBECK_API void findbestsplit_(int *orderMatrix, int *rankMatrix,
                                  int *classLabel, int *nVar, int *nCase,
                                  int *nClass, int *levelCount, int *maxLevels,
                                  int *nodeStart, int *nodeEnd,
                                  double *classTotals,
                                  double *levelClassTotals, int *bestVar,
                                  double *bestDecrease, int *bestCut,
                                  int *caseList, int *splitStatus,
                                  int *nVarTry, double *caseWeight,
                                  double *rightTotals, double *leftTotals,
                                  int *poolSize, int *varPool);

THORNBECK_API void catmax_(double *nodeTotal, double *levelClassTotals,
                           double *classTotals, int *nClass, int *nLevels,
                           int *bestCut, double *bestCrit, int *improved,
                           int *maxLevels, int *exhaustiveMax,
                           int *randomSubsets);

THORNBECK_API void catmaxb_(double *nodeTotal, double *levelClassTotals,
                            double *classTotals, int *nClass, int *nLevels,
                            int *bestCut, double *bestCrit, int *improved,
                            double *levelTotals);

THORNBECK_API void movedata_(int *orderMatrix, int *scratchCases, int *nVar,
                             int *nCase, int *nodeStart, int *nodeEnd,
                             int *goesLeft, int *caseList, int *bestVar,
                             int *levelCount, int *bestCut, int *leftEnd);

THORNBECK_API void buildtree_(int *orderMatrix, int *rankMatrix,
                              int *classLabel, int *levelCount, int *maxLevels,
                              int *nVar, int *nCase, int *nClass,
                              int *childPair, int *splitVar, int *splitCase,
                              int *splitCaseNext, double *gainSum,
                              int *nodeState, int *nodePop, int *nodeStart,
                              double *nodeClassTotals, double *classTotals,
                              double *levelClassTotals, int *scratchCases,
                              int *maxNodes, int *goesLeft, int *minNodeSize,
                              int *caseList, int *nVarTry, int *varUsed,
                              int *nodeClass, int *nodeCount,
                              double *caseWeight, double *rightTotals,
                              double *leftTotals, int *poolSize, int *nInBag,
                              int *varPool, double *splitGain);

THORNBECK_API void Xtranslate(double *x, int nVar, int maxNodes, int nCase,
                              int *splitVar, int *splitCase,
                              int *splitCaseNext, double *splitPoint,
                              int *nodeState, int *levelCount, int nodeCount);

THORNBECK_API void oob(int nCase, int nClass, int *inBag, int *classLabel,
                       int *treeClass, int *oobWrong, int *oobVotes,
                       int *oobCount, double *errorRate, int *oobClass,
                       double *cutoff);

THORNBECK_API void TestSetError(double *testVotes, int *testTreeClass,
                                int *testLabel, int *testClass, int nTest,
                                int nClass, int nVotes, double *errorRate,
                                int testLabelled, int *testClassCount,
                                double *cutoff);

THORNBECK_API void normClassWt(int *classLabel, int nCase, int nClass,
                               int useClassWeights, double *classWeight,
                               int *classCount);

THORNBECK_API void createClass(double *x, int nRealCase, int nCase, int nVar);

/* ------------------------------------------------------------------ */
/* Prediction building blocks                                           */
/* ------------------------------------------------------------------ */

THORNBECK_API void predictRegTree(double *x, int nCase, int nVar,
                                  int *leftChild, int *rightChild,
                                  int *nodeState, double *yPred,
                                  double *splitPoint, double *nodeValue,
                                  int *splitVar, int nodeCount,
                                  int *levelCount, int maxLevels,
                                  int *terminalNode);

/* Adds one tree's terminal-node co-occurrences to an nCase x nCase matrix
 * (nCase squared doubles; with oobProx also nCase squared ints of pair
 * counts). inBag and oobPairCount are read only when oobProx is nonzero and
 * may then be null otherwise. */
THORNBECK_API void computeProximity(double *proximity, int oobProx,
                                    int *terminalNode, int *inBag,
                                    int *oobPairCount, int nCase);

THORNBECK_API void predictClassTree(double *x, int nCase, int nVar,
                                    int *childPair, int *nodeState,
                                    double *splitPoint, int *splitVar,
                                    int *nodeClass, int nodeCount,
                                    int *levelCount, int nClass,
                                    int *treeClass, int *terminalNode,
                                    int maxLevels);

/* ------------------------------------------------------------------ */
/* Permutation support                                                  */
/* ------------------------------------------------------------------ */

THORNBECK_API void permuteOOB(int permVar, double *x, int *inBag, int nCase,
                              int nVar);

THORNBECK_API void permuteOOBGroup(int permVar, double *x, int *inBag,
                                   int nCase, int nVar, int *groupCode,
                                   int nGroups);

/* Returns nGroups, one more than the largest group code written. */
THORNBECK_API int groupRegTreeCross(double *x, int nCase, int nVar,
                                    int *nodeState, double *splitPoint,
                                    int *splitVar, int nodeCount,
                                    int *levelCount, int maxLevels,
                                    int permVar, int *groupCode,
                                    int condMaxSplits, int *condVarMask);

/* ------------------------------------------------------------------ */
/* Utilities                                                            */
/* ------------------------------------------------------------------ */

THORNBECK_API void zeroInt(int *a, int length);
THORNBECK_API void zeroDouble(double *a, int length);
THORNBECK_API void zerv_(int *a, int *length);
THORNBECK_API void zervr_(double *a, int *length);
THORNBECK_API void zerm_(int *a, int *nRow, int *nCol);
THORNBECK_API void zermr_(double *a, int *nRow, int *nCol);
THORNBECK_API void zermd_(double *a, int *nRow, int *nCol);
THORNBECK_API void rrand_(double *u);

/* Subset codes: bit k-1 set means level k belongs to the set. */
THORNBECK_API int pack(int nBits, int *levelFlags);
THORNBECK_API void unpack(unsigned int code, int *levelFlags);
THORNBECK_API void myunpack_(int *nBits, int *code, int *levelFlags);

/* ------------------------------------------------------------------ */
/* Settings and constants                                               */
/* ------------------------------------------------------------------ */

/* The settings a host leaves to the library, decided once here for every
 * host. settings (THORNBECK_SETTING_COUNT ints): what the host knows, the
 * settings given, and THORNBECK_CHOOSE for those to decide; on return every
 * entry is decided (see the THORNBECK_SETTING_ constants below):
 *   - n_try floor(sqrt(nVar)) for classes, nVar / 3 for regression (at
 *     least 1); node size 1 for classes, 5 for regression;
 *   - sampleSize (one entry, or one per stratum with strataSize holding
 *     each stratum's cases): the pool with replacement, else
 *     ceil(0.632 x the pool); the pool of an unsupervised forest is twice
 *     the real cases;
 *   - node capacity 2 m + 1 (at least 3), m the distinct cases one tree
 *     can hold, so that no tree is ever cut short;
 *   - trees per block: at most 64 blocks of at most 10 trees, one block
 *     with proximities;
 *   - threads: as asked, except that a single-stream classification run
 *     uses the calling thread alone;
 *   - whether the blocks' proximity matrices fit the bytes available
 *     (memory, THORNBECK_MEMORY_COUNT doubles; 0 bytes: unknown), and
 *     whether a class of classWeight (with the classes' case counts in
 *     classCount, N_CLASS entries of each) would weigh a case less than the
 *     least weight the trainer can split on.
 * Nothing is validated: the host checks the settings given. */
THORNBECK_API void thornbeck_settings(int *settings, int *sampleSize, int *strataSize, double *classWeight,
                                      int *classCount, double *memory);

/* The synthetic cases of an unsupervised forest as the trainer is to be
 * given them: columns nRealCase ... 2 nRealCase - 1 of x (nVar x
 * 2 nRealCase) become copies of the real cases, every numeric value moved
 * up by about one unit in the last place, so that each synthetic case
 * sorts right after its real twin whichever host sorts. */
THORNBECK_API void thornbeck_syntheticCases(double *x, int *nVar, int *nRealCase, int *levelCount);

/* p-values of the permutation importance of *nVar variables (Janitza,
 * Celik and Boulesteix 2018): the null distribution of an unimportant
 * variable's importance is made of the importances below 0, those equal to
 * 0, and those below 0 with their sign turned; *nullSize receives its
 * size. pValue[v] is the share of it above importance[v]; NaN when the
 * distribution is empty (no importance at or below 0) or importance[v] is
 * NaN. Takes 2 nVar doubles of checked memory. */
THORNBECK_API void thornbeck_importanceTest(double *importance, int *nVar, double *pValue, int *nullSize);

/* ---- constants: generated from src/settings/layout_list.h by
 * tests/settings/settings_constants --write; a test fails when they drift.
 * Positions are 0-based. ---- */

/* An entry of the settings vector that the library is to decide. */
#define THORNBECK_CHOOSE (-1)

/* classRF's options vector. */
#define THORNBECK_CLASS_OPTION_ADD_SYNTHETIC_CLASS 0 /* unsupervised: a synthetic second class */
#define THORNBECK_CLASS_OPTION_DO_IMPORTANCE 1 /* permutation importance */
#define THORNBECK_CLASS_OPTION_DO_LOCAL_IMPORTANCE 2 /* per-case importance (with importance) */
#define THORNBECK_CLASS_OPTION_DO_PROXIMITY 3 /* proximities */
#define THORNBECK_CLASS_OPTION_OOB_PROX 4 /* proximities of out-of-bag pairs only */
#define THORNBECK_CLASS_OPTION_TRACE_EVERY 5 /* a progress row every so many trees (0: none) */
#define THORNBECK_CLASS_OPTION_KEEP_FOREST 6 /* keep every tree */
#define THORNBECK_CLASS_OPTION_REPLACE 7 /* draw with replacement */
#define THORNBECK_CLASS_OPTION_STRATIFY 8 /* draw per stratum */
#define THORNBECK_CLASS_OPTION_KEEP_IN_BAG 9 /* keep every tree's in-bag flags */
#define THORNBECK_CLASS_OPTION_KEEP_LAST_PERMUTATION 10 /* keep the last tree's permutation */
#define THORNBECK_CLASS_OPTION_COUNT 11

/* regRF's impOptions vector. */
#define THORNBECK_IMP_OPTION_DO_IMPORTANCE 0 /* permutation importance */
#define THORNBECK_IMP_OPTION_DO_LOCAL_IMPORTANCE 1 /* per-case importance */
#define THORNBECK_IMP_OPTION_PERM_REPEATS 2 /* shuffles per variable and tree */
#define THORNBECK_IMP_OPTION_COUNT 3

/* regRF's keepOptions vector. */
#define THORNBECK_KEEP_OPTION_KEEP_FOREST 0 /* keep every tree */
#define THORNBECK_KEEP_OPTION_KEEP_IN_BAG 1 /* keep every tree's in-bag flags */
#define THORNBECK_KEEP_OPTION_KEEP_LAST_PERMUTATION 2 /* keep the last tree's permutation */
#define THORNBECK_KEEP_OPTION_COUNT 3

/* the growth vector of the grow routines. */
#define THORNBECK_GROWTH_SINGLE_STREAM 0 /* nonzero: one run on the host's stream */
#define THORNBECK_GROWTH_NTREE 1 /* trees of the whole forest */
#define THORNBECK_GROWTH_BLOCK_TREES 2 /* trees per block */
#define THORNBECK_GROWTH_FIRST_BLOCK 3 /* first block to grow (0-based) */
#define THORNBECK_GROWTH_BLOCK_COUNT 4 /* blocks to grow (0: up to the forest's last) */
#define THORNBECK_GROWTH_THREADS 5 /* threads */
#define THORNBECK_GROWTH_TRACE_EVERY 6 /* progress: trees (single stream) or finished blocks */
#define THORNBECK_GROWTH_SEED 7 /* seed of the blocks' streams */
#define THORNBECK_GROWTH_FACTOR_SPLITS 8 /* how factors are split (THORNBECK_FACTOR_SPLITS_) */
#define THORNBECK_GROWTH_KEEP_LEAF_CASES 9 /* regression: keep every tree's leaf cases */
#define THORNBECK_GROWTH_MEMORY_LIMIT 10 /* MiB the run may hold (0: what the system can give, less a margin) */
#define THORNBECK_GROWTH_COUNT 11

/* the info vector of thornbeck_forestInfo. */
#define THORNBECK_INFO_KIND 0 /* 1 regression, 2 classification, 0 no such handle */
#define THORNBECK_INFO_BLOCKS 1 /* blocks */
#define THORNBECK_INFO_TREES 2 /* trees */
#define THORNBECK_INFO_NODES 3 /* nodes of all trees (-1 beyond an int) */
#define THORNBECK_INFO_CASES 4 /* cases trained on */
#define THORNBECK_INFO_REAL_CASES 5 /* real cases */
#define THORNBECK_INFO_VARIABLES 6 /* variables */
#define THORNBECK_INFO_CLASSES 7 /* classes */
#define THORNBECK_INFO_TEST_CASES 8 /* test cases */
#define THORNBECK_INFO_FIRST_BLOCK 9 /* first block's number (-1 single stream) */
#define THORNBECK_INFO_COUNT 10

/* the settings vector of thornbeck_settings. */
#define THORNBECK_SETTING_KIND 0 /* in: the kind of forest (THORNBECK_KIND_) */
#define THORNBECK_SETTING_N_VAR 1 /* in: variables */
#define THORNBECK_SETTING_N_REAL_CASE 2 /* in: real cases (rows of the data) */
#define THORNBECK_SETTING_NTREE 3 /* in: trees */
#define THORNBECK_SETTING_REPLACE 4 /* in: draw with replacement */
#define THORNBECK_SETTING_N_STRATA 5 /* in: strata (0: unstratified) */
#define THORNBECK_SETTING_PROXIMITY 6 /* in: proximities */
#define THORNBECK_SETTING_OOB_PROX 7 /* in: proximities of out-of-bag pairs only */
#define THORNBECK_SETTING_SINGLE_STREAM 8 /* in: one run on the host's stream */
#define THORNBECK_SETTING_N_TEST 9 /* in: test cases */
#define THORNBECK_SETTING_N_CLASS 10 /* in: classes with weights to check (0: none) */
#define THORNBECK_SETTING_N_TRY 11 /* in-out: variables tried at each node */
#define THORNBECK_SETTING_MIN_NODE_SIZE 12 /* in-out: node size limit */
#define THORNBECK_SETTING_MAX_NODES 13 /* in-out: node capacity of one tree */
#define THORNBECK_SETTING_BLOCK_TREES 14 /* in-out: trees per block */
#define THORNBECK_SETTING_THREADS 15 /* in: threads asked (at least 1); out: threads the trainer uses */
#define THORNBECK_SETTING_CASES_PER_TREE 16 /* out: most distinct cases one tree holds */
#define THORNBECK_SETTING_CASES_DRAWN 17 /* out: draws per tree (over every stratum) */
#define THORNBECK_SETTING_BLOCKS 18 /* out: blocks (1 single stream) */
#define THORNBECK_SETTING_PROXIMITY_FITS 19 /* out: 0 when the forest's proximities exceed the memory */
#define THORNBECK_SETTING_LIGHT_CLASS 20 /* out: a class whose cases weigh under the bound (1-based), -1 an overflowing sum, 0 none */
#define THORNBECK_SETTING_COUNT 21

/* the memory vector of thornbeck_settings. */
#define THORNBECK_MEMORY_AVAILABLE 0 /* in: bytes the system can give (0: unknown) */
#define THORNBECK_MEMORY_PROXIMITY_NEED 1 /* out: bytes of the forest's proximity matrices */
#define THORNBECK_MEMORY_MIN_CASE_WEIGHT 2 /* out: least weight of a case, the average 1 */
#define THORNBECK_MEMORY_COUNT 3

/* kinds of forest. */
#define THORNBECK_KIND_NONE 0 /* no forest (info: no such handle) */
#define THORNBECK_KIND_REGRESSION 1 /* regression */
#define THORNBECK_KIND_CLASSIFICATION 2 /* classification (info: also unsupervised) */
#define THORNBECK_KIND_UNSUPERVISED 3 /* unsupervised (settings only) */

/* how the grow routines split factors. */
#define THORNBECK_FACTOR_SPLITS_EXACT 0 /* the best split of each node's levels (the default) */
#define THORNBECK_FACTOR_SPLITS_ORDER 1 /* splits of the levels in the order of their numbers */
#define THORNBECK_FACTOR_SPLITS_TREE 2 /* splits of the levels ordered by their in-bag keys over the tree */

/* where prediction sends a level a split does not know. */
#define THORNBECK_UNSEEN_RIGHT 0 /* to the right daughter */
#define THORNBECK_UNSEEN_MODE 1 /* to the daughter that held more in-bag cases */

/* limits of the data. */
#define THORNBECK_LIMIT_MAX_LEVELS 1048576 /* most levels a factor may have */

/* status codes. */
#define THORNBECK_STATUS_OK 0 /* done */
#define THORNBECK_STATUS_INTERRUPTED 1 /* interrupted, or abandoned by the host */
#define THORNBECK_STATUS_OUT_OF_MEMORY 2 /* out of memory */
#define THORNBECK_STATUS_NOT_REGISTERED 10 /* a handle not registered, or none given */
#define THORNBECK_STATUS_KIND_DIFFERS 11 /* regression with classification */
#define THORNBECK_STATUS_CASES_DIFFER 12 /* numbers of cases differ */
#define THORNBECK_STATUS_VARIABLES_DIFFER 13 /* numbers of variables differ */
#define THORNBECK_STATUS_LEVELS_DIFFER 14 /* level counts differ */
#define THORNBECK_STATUS_CLASSES_DIFFER 15 /* numbers of classes differ */
#define THORNBECK_STATUS_TEST_DIFFERS 16 /* test sets differ */
#define THORNBECK_STATUS_SETTINGS_DIFFER 17 /* settings differ */
#define THORNBECK_STATUS_DATA_DIFFERS 18 /* the data differ */
#define THORNBECK_STATUS_UNSOUND_BLOCK 19 /* a block's arrays do not fit its settings */
#define THORNBECK_STATUS_BLOCK_REPEATED 20 /* two blocks of the same seed and block index */
#define THORNBECK_STATUS_MEMORY_LIMIT 21 /* the shared data and one block exceed the memory limit */
/* ---- end of the generated constants ---- */

/* ------------------------------------------------------------------ */
/* Threads                                                              */
/* ------------------------------------------------------------------ */

/* The number of threads regRF may use to grow a tree when it is called on
 * this thread (default 1): a setting of the calling thread, not of the
 * process. *n > 0 sets it (capped at 256); *n then receives the number in
 * effect, so 0 only asks. Results are identical, bit for bit and draw for draw, for every
 * thread count; the worker threads call no host service. */
THORNBECK_API void thornbeck_setThreads(int *n);

/* ------------------------------------------------------------------ */
/* Forests grown in blocks, on threads; compact trees; combining        */
/* ------------------------------------------------------------------ */

/* A forest may be grown as blocks: block b is one trainer run of blockTrees
 * trees (the forest's last block fewer when ntree is not a multiple) on
 * L'Ecuyer-CMRG stream b, stream 0 being the state that
 * set.seed(seed, kind = "L'Ecuyer-CMRG") leaves in R and stream b+1
 * parallel::nextRNGStream(stream b). A block grown here equals the trainer
 * call with ntree = its tree count run in R on that stream. Blocks run on
 * worker threads that call no host service; the calling thread alone prints
 * and polls for interrupts (through R_ToplevelExec). A forest depends only
 * on the data, the settings, seed and blockTrees.
 *
 * Or the forest is grown on the host's own stream (single stream): exactly
 * the trainer call, on the calling thread.
 *
 * Either way every tree is kept compactly: tree t holds nodeCount[t]
 * entries of each per-node array, the trees laid end to end (childPair 2
 * entries per node), with node numbers within the tree as in the trainer's
 * arrays.
 *
 * growth (THORNBECK_GROWTH_COUNT ints): [0] single stream (nonzero) or blocks; [1] ntree of the
 * whole forest; [2] blockTrees; [3] first block to grow; [4] blocks to grow
 * (0: up to the forest's last); [5] threads; [6] traceEvery (single stream:
 * the trainer's progress table; blocks: a line after every traceEvery-th
 * finished block); [7] seed; [8] how factors are split
 * (THORNBECK_FACTOR_SPLITS_EXACT, _ORDER or _TREE, see below); [9] keep the leaf
 * cases (regression); [10] the memory budget in MiB (0: the system's; see
 * thornbeck_growMemory).
 *
 * Factors (docs/factors.md): a factor of up to 32 levels is split as the
 * trainers split it (every subset, or the trainers' own ordered search), so
 * such forests are those of the trainers. A factor of 33 up to
 * THORNBECK_LIMIT_MAX_LEVELS levels is split on its levels ordered inside
 * each node by their in-bag mean response (regression), first-class share
 * (two classes) or first principal component of their class shares (more
 * classes); its split keeps its left set as a level set in the tree's pool
 * (thornbeck_levelSets). With THORNBECK_FACTOR_SPLITS_ORDER every factor is
 * split on its levels in the order of their numbers, as an ordered factor;
 * with THORNBECK_FACTOR_SPLITS_TREE a factor of more than 32 levels has its
 * levels ordered by their keys over the tree's in-bag cases, not the node's.
 * The grow routines take factors of any level count up to that limit; the
 * trainer calls (regRF, classRF) keep at most 32.
 *
 * The result stays in the library under *handle (> 0) until
 * thornbeck_release. *status: 0 done; 1 interrupted (or, single stream,
 * abandoned by the host); 2 out of memory; 21 over the memory budget;
 * nothing is registered unless 0.
 * With several blocks the outputs are combined at once (as by the combine
 * routines, ties drawn from the tie stream of seed). The inputs are those
 * of the trainers; nothing is validated. */
THORNBECK_API void thornbeck_regGrow(double *x, double *y, int *dims, int *sampleSize, int *minNodeSize,
                                     int *maxNodes, int *nVarTry, int *impOptions, int *levelCount,
                                     int *maxLevels, int *doProximity, int *oobProx, int *biasCorr,
                                     int *keepLastPermutation, int *replace, int *hasTest, double *xTest,
                                     int *nTest, double *yTest, int *testLabelled, int *condMaxSplits,
                                     int *condVarMask, int *useCaseWeights, double *caseWeights, int *growth,
                                     int *handle, int *status);

/* Case weights: with *useCaseWeights nonzero, caseWeights holds one weight
 * per case (regression nCase, classification nRealCase; finite, at least
 * 0, some positive; with strata some positive in every stratum drawn from;
 * without replacement at least as many positive as draws), and a case is
 * drawn with probability proportional to its weight, among the cases not
 * yet drawn when drawing without replacement. A draw still takes one
 * uniform of the stream, in the same order, turned into a case by a sum
 * tree over the weights (src/forest/weighted_draw.h). Weights all equal
 * grow exactly the forest grown without weights, and an unsupervised
 * forest ignores them (its synthetic cases have none). The weights set how
 * likely a case is drawn only: errors, votes and importance count every
 * case alike. Unequal weights enter the data fingerprint, so that forests
 * grown with other weights are not combined (status 18).
 *
 * classRF's inputs; sampleSize holds *nSampleSize entries; options as
 * classRF's (traceEvery, keepForest and keepInBag are not read). */
THORNBECK_API void thornbeck_classGrow(double *x, int *dims, int *classLabel, int *nClass, int *levelCount,
                                       int *maxLevels, int *sampleSize, int *nSampleSize, int *stratum,
                                       int *options, int *nVarTry, int *useClassWeights, double *classWeight,
                                       double *cutoff, int *minNodeSize, int *maxNodes, int *hasTest,
                                       double *xTest, int *testLabel, int *nTest, int *testLabelled,
                                       int *condMaxSplits, int *condVarMask, int *useCaseWeights,
                                       double *caseWeights, int *growth, int *handle, int *status);

/* The memory of the last grow call on the calling thread: memory[0] the
 * bytes it needed at least (the forest's shared data, its presort, and one
 * block on one thread), memory[1] the budget it grew under (0: none). A
 * forest grown in blocks starts a block only while the shared data, the
 * finished blocks and the blocks in flight stay within the budget; threads
 * that cannot start one help the running blocks' trees, so the forest is
 * the same whatever the budget. The budget is growth[10] MiB, or, with 0,
 * what the system (MemAvailable, and the memory cgroups of the process)
 * can still give, less a twentieth (at least 256 MiB); where that cannot
 * be read there is none. A call whose need exceeds its budget grows nothing
 * and gives status THORNBECK_STATUS_MEMORY_LIMIT; so does a call whose next
 * block would not fit even alone, on one thread, beside the blocks grown
 * so far (they are freed), memory[0] then being what the whole forest
 * would take. The figures are estimates on the high side; once blocks are
 * grown, later ones are sized by what those held at their peak. */
THORNBECK_API void thornbeck_growMemory(double *memory);

/* Combines the blocks of the *nHandles registered results, in the order
 * given, into a new result (docs/combining.md defines every output). The
 * data and settings are passed again, as to the grow routine; *tieSeed
 * fixes the tie stream; the trees' cases are routed on up to *threads
 * threads, which changes no output. *status: 0; 2 out of memory; 10 a
 * handle not registered or none given; 11 regression with classification; 12 number
 * of cases; 13 number of variables; 14 level counts; 15 number of classes;
 * 16 test set; 17 settings; 18 the data differ; 19 a block's arrays do not
 * fit its settings; 20 two blocks of the same seed and block index (the
 * same stream, so the same trees, twice). */
THORNBECK_API void thornbeck_regCombine(double *x, double *y, int *dims, int *sampleSize, int *minNodeSize,
                                        int *maxNodes, int *nVarTry, int *impOptions, int *levelCount,
                                        int *maxLevels, int *doProximity, int *oobProx, int *biasCorr,
                                        int *keepLastPermutation, int *replace, int *hasTest, double *xTest,
                                        int *nTest, double *yTest, int *testLabelled, int *condMaxSplits,
                                        int *condVarMask, int *useCaseWeights, double *caseWeights,
                                        int *handles, int *nHandles, int *tieSeed, int *threads, int *handle,
                                        int *status);
THORNBECK_API void thornbeck_classCombine(double *x, int *dims, int *classLabel, int *nClass, int *levelCount,
                                          int *maxLevels, int *sampleSize, int *nSampleSize, int *stratum,
                                          int *options, int *nVarTry, int *useClassWeights, double *classWeight,
                                          double *cutoff, int *minNodeSize, int *maxNodes, int *hasTest,
                                          double *xTest, int *testLabel, int *nTest, int *testLabelled,
                                          int *condMaxSplits, int *condVarMask, int *useCaseWeights,
                                          double *caseWeights, int *handles, int *nHandles, int *tieSeed,
                                          int *threads, int *handle, int *status);

/* info (10 ints): [0] kind (1 regression, 2 classification, 0 no such
 * handle); [1] blocks; [2] trees; [3] nodes of all trees (-1 beyond an
 * int); [4] cases trained on; [5] real cases; [6] variables; [7] classes;
 * [8] test cases; [9] first block's number (-1 single stream). */
THORNBECK_API void thornbeck_forestInfo(int *handle, int *info);

/* The compact trees (info[2] node counts, info[3] nodes per array). */
THORNBECK_API void thornbeck_regTrees(int *handle, int *nodeCount, int *nodeState, int *leftChild,
                                      int *rightChild, int *splitVar, double *splitPoint, double *nodeValue,
                                      double *nodeSumSq, double *splitGain);
THORNBECK_API void thornbeck_classTrees(int *handle, int *nodeCount, int *nodeState, int *childPair,
                                        int *splitVar, double *splitPoint, int *nodeClass, double *splitGain);

/* The compact trees handed over block by block, each block's trees freed in
 * the library as soon as they are copied, so that the trees are never held
 * twice. thornbeck_treeBlockSize gives the next block's size: sizes[0]
 * trees and sizes[1] nodes (-1 beyond an int; 0 and 0 once every block is
 * taken); the take routine then copies that block's trees into arrays of
 * that size (childPair 2 per node), laid as thornbeck_regTrees /
 * thornbeck_classTrees lay a block, and frees them. From the first block
 * taken on, the result is no longer whole: every other routine finds no
 * such handle, so read the outputs, in-bag flags, level sets and nodes'
 * in-bag counts first; release it with thornbeck_release when done (or to
 * stop half-way). */
THORNBECK_API void thornbeck_treeBlockSize(int *handle, int *sizes);
THORNBECK_API void thornbeck_regTakeTrees(int *handle, int *nodeCount, int *nodeState, int *leftChild,
                                          int *rightChild, int *splitVar, double *splitPoint,
                                          double *nodeValue, double *nodeSumSq, double *splitGain);
THORNBECK_API void thornbeck_classTakeTrees(int *handle, int *nodeCount, int *nodeState, int *childPair,
                                            int *splitVar, double *splitPoint, int *nodeClass,
                                            double *splitGain);

/* In-bag flags (0/1) of the real cases, info[5] x info[2]. */
THORNBECK_API void thornbeck_inBag(int *handle, int *keptInBag);

/* The outputs, shaped as the trainer's for ntree = info[2]; an output the
 * settings did not ask for is not written. */
THORNBECK_API void thornbeck_regOutputs(int *handle, double *oobPred, int *oobCount, double *oobMse,
                                        double *importance, double *importanceSD, double *localImportance,
                                        double *proximity, double *testPred, double *testMse, double *proxTest,
                                        double *biasCoef, int *lastGroupCode, double *lastPermutedX);
THORNBECK_API void thornbeck_classOutputs(int *handle, int *oobClass, int *oobVotes, double *oobErrorRate,
                                          double *importance, double *importanceSD, double *localImportance,
                                          double *proximity, double *testVotes, int *testClass,
                                          double *testErrorRate, double *proxTest, int *lastGroupCode,
                                          double *lastPermutedX);

/* A block of a registered result (0-based *block) as two vectors, for
 * another process: sizes[0] ints and sizes[1] doubles (-1 when too large
 * for int lengths). thornbeck_unpack registers such vectors again as a
 * result of one block (its outputs come with a combination), after checking
 * their layout, checksum and every tree; *status 0, 2 out of memory, or 19
 * for vectors that are not a sound block (nothing is registered then). */
THORNBECK_API void thornbeck_packSize(int *handle, int *block, int *sizes);
THORNBECK_API void thornbeck_pack(int *handle, int *block, int *ints, double *doubles);
THORNBECK_API void thornbeck_unpack(int *ints, int *nInts, double *doubles, int *nDoubles, int *handle,
                                    int *status);

/* A registered result's blocks, from its block *firstBlock (0-based) on,
 * as a host keeps them beside the trees it already holds (as
 * thornbeck_regTrees / thornbeck_classTrees give them): without the tree
 * arrays and without the running outputs that no combination reads, laid
 * end to end, sizes[0] ints and sizes[1] doubles
 * (-1 when too large for int lengths). Each kept block
 * carries the block's number, settings and data fingerprint, so a later
 * combination refuses other data as it refuses other blocks; the first
 * block's fingerprint is ints[15] and ints[16], for hosts that compare
 * kept forests before combining them. No kept block holds its last
 * permutation (keepLastPermutation): restored blocks combine as zeros there,
 * and a host keeps its forest's last permutation itself. Blocks grown apart
 * hold no proximity counts (a combination takes them from the trees); a
 * single-stream run's are not kept either (see the restore routines), and
 * the first block kept holds the out-of-bag pair counts of all such (-2 in sizes: out of memory). *status 0, 2 out
 * of memory, 10 no
 * such handle, 19 when the kept blocks are not the size that
 * thornbeck_keptSize gave. */
THORNBECK_API void thornbeck_keptSize(int *handle, int *firstBlock, int *sizes);
THORNBECK_API void thornbeck_keep(int *handle, int *firstBlock, int *ints, double *doubles, int *status);

/* Registers kept blocks again, as one result, their trees taken from the
 * host's arrays: *nTree trees of *maxNodes slots each (childPair 2 per
 * node), tree after tree, the blocks' trees in order, every tree used. The
 * checksum kept with a block covers its trees, so only the trees it was
 * kept beside restore it. Kept blocks hold no proximity counts: blocks grown
 * apart never had any (a combination takes them from the trees); for a
 * single-stream run's (or blocks kept by an earlier version), the host
 * passes the normalised proximities of the forest the blocks make
 * (*nProximity values, real cases squared) and its test proximities
 * (*nProxTest), from which the whole counts are recovered exactly; they
 * are read only then. *status 0, 2 out of memory, or 19 when the vectors, the trees or
 * the proximities do not restore sound blocks (nothing is registered
 * then). */
THORNBECK_API void thornbeck_regRestore(int *ints, int *nInts, double *doubles, int *nDoubles, int *nTree,
                                        int *maxNodes, int *nodeState, int *leftChild, int *rightChild,
                                        int *splitVar, double *splitPoint, double *nodeValue, double *nodeSumSq,
                                        double *splitGain, double *proximity, int *nProximity, double *proxTest,
                                        int *nProxTest, int *handle, int *status);
THORNBECK_API void thornbeck_classRestore(int *ints, int *nInts, double *doubles, int *nDoubles, int *nTree,
                                          int *maxNodes, int *nodeState, int *childPair, int *splitVar,
                                          double *splitPoint, int *nodeClass, double *splitGain, double *proximity,
                                          int *nProximity, double *proxTest, int *nProxTest, int *handle,
                                          int *status);

/* Each case's *k largest proximities to the other cases, from the trees of
 * a registered result, without a case x case matrix: x is dims[0]
 * variables x dims[1] cases, one column per case (the training cases for
 * the forest's own proximities; with *oobProx they must be, since the
 * out-of-bag rule reads the trees' in-bag flags). Case i's slots are
 * i * k .. i * k + k - 1 of neighbour (1-based case numbers, 0 in unused
 * slots) and proximity (0 there), largest first, equal proximities by case
 * number; count[i] is the slots used: the cases other than i with a
 * positive proximity, at most *k. The values are bit for bit those of the
 * full matrix (without *oobProx, shared nodes over the number of trees;
 * with it, over the trees in which exactly one of the pair is in the bag).
 * Memory: dims[1] x (*k) slots, 2 ints per case and tree, one int per case
 * for each of *threads threads. *status 0, 2 out of memory, 10 no such
 * handle, 12 other cases with *oobProx, 13 another number of variables. */
THORNBECK_API void thornbeck_topProximity(int *handle, double *x, int *dims, int *k, int *oobProx, int *threads,
                                          int *neighbour, double *proximity, int *count, int *status);

/* regForest and classForest on up to *threads threads, split by cases: the
 * same results, and the same tie draws from the host's stream, for any
 * thread count. With proximities the plain routine runs whole, on the
 * calling thread. *status: 0, or 2 when a thread ran out of memory (the
 * outputs are then incomplete). */
THORNBECK_API void thornbeck_regPredict(double *x, double *yPred, int *nVar, int *nCase, int *ntree,
                                        int *leftChild, int *rightChild, int *nodeState, int *maxNodes,
                                        double *splitPoint, double *nodeValue, int *splitVar, int *nodeCount,
                                        int *levelCount, int *maxLevels, int *keepTreePred,
                                        double *keptTreePred, int *doProximity, double *proximity,
                                        int *keepNodes, int *terminalNode, int *threads, int *status);
THORNBECK_API void thornbeck_classPredict(int *nVar, int *nCase, int *nClass, int *maxLevels, int *maxNodes,
                                          int *ntree, double *x, double *splitPoint, double *cutoff,
                                          double *votes, int *childPair, int *nodeState, int *levelCount,
                                          int *nodeClass, int *treeClass, int *predClass, int *splitVar,
                                          int *terminalNode, int *nodeCount, int *keepTreePred,
                                          int *doProximity, double *proximity, int *keepNodes, int *threads,
                                          int *status);

/* Prediction with compact trees, as the grow routines keep them (tree t
 * holds nodeCount[t] entries of each per-node array, trees end to end,
 * childPair 2 entries per node), on up to *threads threads. The results
 * and tie draws are those of regForest and classForest on the same trees
 * laid out in slices, for any thread count, except that yPred starts from
 * zero and, when *biasCorr is nonzero, each mean m becomes
 * biasCoef[1] * m + biasCoef[0] (biasCoef: intercept, slope). With
 * proximities the cases run whole on the calling thread. *status: 0, or 2
 * when a thread ran out of memory (the outputs are then incomplete). The
 * trees must be sound (thornbeck_checkTrees). */
THORNBECK_API void thornbeck_regPredictTrees(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels,
                                             int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                                             int *rightChild, int *splitVar, double *splitPoint,
                                             double *nodeValue, int *biasCorr, double *biasCoef, double *yPred,
                                             int *keepTreePred, double *keptTreePred, int *keepNodes,
                                             int *terminalNode, int *doProximity, double *proximity,
                                             int *threads, int *status);
THORNBECK_API void thornbeck_classPredictTrees(double *x, int *nVar, int *nCase, int *levelCount,
                                               int *maxLevels, int *ntree, int *nodeCount, int *nodeState,
                                               int *childPair, int *splitVar, double *splitPoint,
                                               int *nodeClass, int *nClass, double *cutoff, double *votes,
                                               int *predClass, int *keepTreePred, int *treeClass,
                                               int *keepNodes, int *terminalNode, int *doProximity,
                                               double *proximity, int *threads, int *status);

/* Checks compact trees from outside the library (a file, another process,
 * a host's object) before they are routed: *kind 1 regression, 2
 * classification; the arrays of the other kind are not read. Every node
 * count is at least 1; every node is terminal (-1) or a split (-3
 * regression, 1 classification) of a variable in 1 .. *nVar with daughters
 * numbered above itself and within its tree; a numeric split point is
 * finite, a categorical one a subset code of its variable's levels; every
 * regression node value is finite and the sum over trees of each tree's
 * largest terminal value stays below half the largest double; a terminal
 * class lies in 1 .. *nClass. flags: bit 0 admits class 0 (a tree grown
 * on a sample without weight), bit 1 also checks that the bias line
 * biasCoef (intercept, slope) of that bound is finite (regression). fault
 * (3 ints): [0] 0 when sound, else the first fault (1 node count, 2 node
 * state, 3 split variable, 4 daughter, 5 subset code, 6 split point, 7
 * node value, 8 class, 9 the mean over trees, 10 the bias line); [1] its
 * tree (1-based, 0 the forest); [2] its node (1-based, 0 the tree). */
THORNBECK_API void thornbeck_checkTrees(int *kind, int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                                        int *rightChild, int *childPair, int *splitVar, double *splitPoint,
                                        double *nodeValue, int *nodeClass, int *nVar, int *levelCount,
                                        int *nClass, int *flags, double *biasCoef, int *fault);

/* ---- Factors of more than 32 levels (docs/factors.md) ----
 *
 * A split on a factor of L <= 32 levels holds its subset code in its split
 * point, as always. A split on a factor of L > 32 levels holds instead the
 * offset o (a whole number, as a double) of its level set within its tree's
 * pool of 32-bit words: the set is words o .. o + ceil(L / 32) - 1 of the
 * pool, and level l goes left when bit (l - 1) % 32 of word o + (l - 1) / 32
 * is set. Tree t's pool holds levelSetWords[t] words; the pools of the
 * trees lie end to end (tree t's starts after the words of the trees
 * before it). The words pass through int vectors as their bit patterns
 * (a word 0x80000000 is R's NA_integer_ and means nothing special here).
 *
 * nodeInBag holds, per node (laid out as the other per-node arrays), the
 * in-bag cases that reached the node while it grew: regression counts the
 * sample's cases with their multiplicity, classification the distinct
 * in-bag cases. Unseen levels sent to "mode" go to the daughter whose count
 * is larger (the right one when they are equal). A forest none of whose
 * variables is a factor keeps no counts: they read as 0.
 *
 * A level code outside 1 .. L (including a NaN, and the code a host gives a
 * label the training data never held) is unseen: at a split on that factor
 * it goes right (THORNBECK_UNSEEN_RIGHT), or to the daughter that held more
 * in-bag cases (THORNBECK_UNSEEN_MODE). A level within 1 .. L that no case
 * of a node had goes as its split's set says (a level set: right). */

/* The level-set words of every tree of a registered result (info[2] ints),
 * their pools end to end (as many words as levelSetWords add up to, as
 * ints), and the in-bag counts of every node (info[3] ints). */
THORNBECK_API void thornbeck_levelSetWords(int *handle, int *levelSetWords);
THORNBECK_API void thornbeck_levelSets(int *handle, int *levelSets);
THORNBECK_API void thornbeck_nodeInBag(int *handle, int *nodeInBag);

/* thornbeck_regPredictTrees and thornbeck_classPredictTrees for trees that
 * may split factors of more than 32 levels, with the trees' level-set words
 * and pools and a policy for unseen levels (*unseenLevels:
 * THORNBECK_UNSEEN_RIGHT or THORNBECK_UNSEEN_MODE; nodeInBag is read only
 * for MODE). With no level sets (every levelSetWords 0) and RIGHT, the
 * results are those of the routines without level sets. The trees must be
 * sound (thornbeck_checkTreeSets). */
THORNBECK_API void thornbeck_regPredictSets(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels,
                                            int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                                            int *rightChild, int *splitVar, double *splitPoint,
                                            double *nodeValue, int *levelSetWords, int *levelSets,
                                            int *nodeInBag, int *unseenLevels, int *biasCorr, double *biasCoef,
                                            double *yPred, int *keepTreePred, double *keptTreePred,
                                            int *keepNodes, int *terminalNode, int *doProximity,
                                            double *proximity, int *threads, int *status);
THORNBECK_API void thornbeck_classPredictSets(double *x, int *nVar, int *nCase, int *levelCount,
                                              int *maxLevels, int *ntree, int *nodeCount, int *nodeState,
                                              int *childPair, int *splitVar, double *splitPoint,
                                              int *nodeClass, int *levelSetWords, int *levelSets,
                                              int *nodeInBag, int *unseenLevels, int *nClass, double *cutoff,
                                              double *votes, int *predClass, int *keepTreePred,
                                              int *treeClass, int *keepNodes, int *terminalNode,
                                              int *doProximity, double *proximity, int *threads,
                                              int *status);

/* thornbeck_checkTrees for trees with level sets: as it, and every split on
 * a factor of more than 32 levels holds a whole offset whose set lies
 * within its tree's pool and names no level above the factor's; with bit 2
 * of flags, nodeInBag is read too and every count must be at least 0.
 * fault[0] adds 11 (a level set that is not a whole offset, lies outside
 * its tree's pool or names a level above the factor's) and 12 (a negative
 * in-bag count). */
THORNBECK_API void thornbeck_checkTreeSets(int *kind, int *ntree, int *nodeCount, int *nodeState,
                                           int *leftChild, int *rightChild, int *childPair, int *splitVar,
                                           double *splitPoint, double *nodeValue, int *nodeClass, int *nVar,
                                           int *levelCount, int *nClass, int *levelSetWords, int *levelSets,
                                           int *nodeInBag, int *flags, double *biasCoef, int *fault);

/* The leaf cases of a regression forest grown with the growth entry
 * KEEP_LEAF_CASES: for every tree, the training cases in each terminal
 * node, each repeated by its in-bag count, one int per draw (the 0-based
 * case in the low 31 bits, the sign bit on a leaf's first case; leaves in
 * node order, cases ascending; -1 for a leaf no draw reached). Of the
 * blocks from *firstBlock (0-based) on: *size their entries, 0 when any of
 * them has none, -1 beyond an int; thornbeck_leafCases copies them. */
THORNBECK_API void thornbeck_leafCaseSize(int *handle, int *firstBlock, int *size);
THORNBECK_API void thornbeck_leafCases(int *handle, int *firstBlock, int *leafCases);

/* Quantile regression forest prediction from compact regression trees and
 * their leaf cases (*nLeafCases entries over *nTrain training cases with
 * responses yTrain). Each training case weighs, at a case, the sum over
 * the trees of its draws into the case's leaf over the leaf's draws,
 * divided by the trees taking part; with *outOfBag nonzero, x holds the
 * *nTrain training cases and only the trees that did not draw a case take
 * part. Per case (column-major, one column per entry of probs or values):
 * quantiles (the smallest training response y with F(y) >= p), cdf (F at
 * each value), mean (the weighted mean of the responses) and treesUsed;
 * NaN where no tree takes part. Null outputs with a zero count are not
 * written. *status: 0; 2 out of memory; 19 when the leaf cases do not fit
 * the trees. The trees must be sound (thornbeck_checkTrees). */
THORNBECK_API void thornbeck_regQuantiles(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels,
                                          int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                                          int *rightChild, int *splitVar, double *splitPoint,
                                          double *nodeValue, int *nTrain, double *yTrain, int *leafCases,
                                          int *nLeafCases, int *outOfBag, int *nProbs, double *probs,
                                          double *quantiles, int *nValues, double *values, double *cdf,
                                          double *mean, int *treesUsed, int *threads, int *status);

/* Whether leaf cases fit compact trees: every terminal node has its
 * entries (or the -1 of a leaf no draw reached), cases lie in 0 ..
 * *nTrain - 1 and ascend within a leaf, and none is left over. *sound: 1
 * when they fit, else 0. Calls no host service. */
THORNBECK_API void thornbeck_checkLeafCases(int *ntree, int *nodeCount, int *nodeState, int *leafCases,
                                            int *nLeafCases, int *nTrain, int *sound);

/* The weights themselves, as thornbeck_regQuantiles defines them. With
 * *fill 0: support[n] = the training cases with weight at case n. With
 * *fill nonzero and support as the first call left it: case n's entries
 * follow those of cases 0 .. n-1 in weightCase (1-based training cases in
 * response order) and weight. *status as thornbeck_regQuantiles. */
THORNBECK_API void thornbeck_regCaseWeights(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels,
                                            int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                                            int *rightChild, int *splitVar, double *splitPoint,
                                            double *nodeValue, int *nTrain, double *yTrain, int *leafCases,
                                            int *nLeafCases, int *outOfBag, int *support, int *fill,
                                            int *weightCase, double *weight, int *threads, int *status);

/* thornbeck_regQuantiles and thornbeck_regCaseWeights for trees that may
 * split factors of more than 32 levels: the cases are routed as
 * thornbeck_regPredictSets routes them, with the trees' level-set words and
 * pools, their in-bag counts and the policy for unseen levels
 * (*unseenLevels: THORNBECK_UNSEEN_RIGHT or THORNBECK_UNSEEN_MODE;
 * nodeInBag is read only for MODE). With no level sets (every
 * levelSetWords 0) and RIGHT, the results are those of the routines without
 * level sets. The trees must be sound (thornbeck_checkTreeSets). */
THORNBECK_API void thornbeck_regQuantilesSets(double *x, int *nVar, int *nCase, int *levelCount, int *maxLevels,
                                              int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                                              int *rightChild, int *splitVar, double *splitPoint,
                                              double *nodeValue, int *levelSetWords, int *levelSets,
                                              int *nodeInBag, int *unseenLevels, int *nTrain, double *yTrain,
                                              int *leafCases, int *nLeafCases, int *outOfBag, int *nProbs,
                                              double *probs, double *quantiles, int *nValues, double *values,
                                              double *cdf, double *mean, int *treesUsed, int *threads,
                                              int *status);
THORNBECK_API void thornbeck_regCaseWeightsSets(double *x, int *nVar, int *nCase, int *levelCount,
                                                int *maxLevels, int *ntree, int *nodeCount, int *nodeState,
                                                int *leftChild, int *rightChild, int *splitVar,
                                                double *splitPoint, double *nodeValue, int *levelSetWords,
                                                int *levelSets, int *nodeInBag, int *unseenLevels, int *nTrain,
                                                double *yTrain, int *leafCases, int *nLeafCases, int *outOfBag,
                                                int *support, int *fill, int *weightCase, double *weight,
                                                int *threads, int *status);

/* Releases one result; thornbeck_releaseAll every result still held. */
THORNBECK_API void thornbeck_release(int *handle);
THORNBECK_API void thornbeck_releaseAll(void);

#ifdef __cplusplus
}
#endif

#endif /* THORNBECK_H */
