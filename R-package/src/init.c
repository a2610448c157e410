/* Registration of the library's routines with R for .C: every routine of
 * the public header, with its argument count. The four drivers also carry
 * their argument types, so that R refuses a call with a wrongly typed array
 * before the library sees it (position 9 of classForest, never read, is
 * declared int, which is what the package passes). Dynamic lookup is off:
 * only these names, and the package's own .Call routines, can be called. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "thornbeck.h"
#include "transfer.h"

static R_NativePrimitiveArgType classRFTypes[44] = {
    REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    REALSXP, REALSXP, INTSXP, REALSXP, INTSXP, INTSXP, REALSXP, INTSXP,
    INTSXP, REALSXP, REALSXP, INTSXP, REALSXP, INTSXP, INTSXP, REALSXP, INTSXP};

static R_NativePrimitiveArgType regRFTypes[47] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP,
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, REALSXP,
    INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP, INTSXP, REALSXP,
    REALSXP, INTSXP, INTSXP, REALSXP, INTSXP};

static R_NativePrimitiveArgType classForestTypes[24] = {
    INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, INTSXP,
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP};

static R_NativePrimitiveArgType regForestTypes[21] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP,
    REALSXP, INTSXP, INTSXP};

static R_NativePrimitiveArgType regGrowTypes[27] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP,
    REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, INTSXP, INTSXP};

static R_NativePrimitiveArgType classGrowTypes[28] = {
    REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP, INTSXP, INTSXP, REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, REALSXP,
    INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, INTSXP, INTSXP};

static R_NativePrimitiveArgType settingsTypes[6] = {INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, REALSXP};

static R_NativePrimitiveArgType syntheticCasesTypes[4] = {REALSXP, INTSXP, INTSXP, INTSXP};

static R_NativePrimitiveArgType importanceTestTypes[4] = {REALSXP, INTSXP, REALSXP, INTSXP};

#define ROUTINE(name, count) {#name, (DL_FUNC) &name, count, NULL}

/* classForest draws its tie-breaks from R's stream as it finds it; the
 * package fetches the state from .Random.seed before the call and stores it
 * back after, so that predictions in a row draw on from each other. */
static void thornbeck_rng_get(void) { GetRNGstate(); }
static void thornbeck_rng_put(void) { PutRNGstate(); }

/* A fit grown in blocks reports an interrupt (or a time limit) as a status:
 * the library polls inside R_ToplevelExec. Asked again from here, R ends
 * the call with its own condition. */
static void thornbeck_check_interrupt(void) { R_CheckUserInterrupt(); }

static const R_CMethodDef cRoutines[] = {
    {"classRF", (DL_FUNC) &classRF, 44, classRFTypes},
    {"regRF", (DL_FUNC) &regRF, 47, regRFTypes},
    {"classForest", (DL_FUNC) &classForest, 24, classForestTypes},
    {"regForest", (DL_FUNC) &regForest, 21, regForestTypes},
    ROUTINE(regTree, 19),
    ROUTINE(findBestSplit, 16),
    ROUTINE(simpleLinReg, 6),
    ROUTINE(makeA, 6),
    ROUTINE(modA, 8),
    ROUTINE(findbestsplit_, 23),
    ROUTINE(catmax_, 11),
    ROUTINE(catmaxb_, 9),
    ROUTINE(movedata_, 12),
    ROUTINE(buildtree_, 35),
    ROUTINE(Xtranslate, 11),
    ROUTINE(oob, 11),
    ROUTINE(TestSetError, 11),
    ROUTINE(normClassWt, 6),
    ROUTINE(createClass, 4),
    ROUTINE(predictRegTree, 14),
    ROUTINE(computeProximity, 6),
    ROUTINE(predictClassTree, 14),
    ROUTINE(permuteOOB, 5),
    ROUTINE(permuteOOBGroup, 7),
    ROUTINE(groupRegTreeCross, 13),
    ROUTINE(zeroInt, 2),
    ROUTINE(zeroDouble, 2),
    ROUTINE(zerv_, 2),
    ROUTINE(zervr_, 2),
    ROUTINE(zerm_, 3),
    ROUTINE(zermr_, 3),
    ROUTINE(zermd_, 3),
    ROUTINE(rrand_, 1),
    ROUTINE(pack, 2),
    ROUTINE(unpack, 2),
    ROUTINE(myunpack_, 3),
    {"thornbeck_regGrow", (DL_FUNC) &thornbeck_regGrow, 27, regGrowTypes},
    {"thornbeck_classGrow", (DL_FUNC) &thornbeck_classGrow, 28, classGrowTypes},
    ROUTINE(thornbeck_growMemory, 1),
    ROUTINE(thornbeck_regCombine, 30),
    ROUTINE(thornbeck_classCombine, 31),
    ROUTINE(thornbeck_forestInfo, 2),
    ROUTINE(thornbeck_regTrees, 10),
    ROUTINE(thornbeck_classTrees, 8),
    ROUTINE(thornbeck_inBag, 2),
    ROUTINE(thornbeck_leafCaseSize, 3),
    ROUTINE(thornbeck_leafCases, 3),
    ROUTINE(thornbeck_regQuantiles, 28),
    ROUTINE(thornbeck_checkLeafCases, 7),
    ROUTINE(thornbeck_regCaseWeights, 24),
    ROUTINE(thornbeck_regQuantilesSets, 32),
    ROUTINE(thornbeck_regCaseWeightsSets, 28),
    ROUTINE(thornbeck_regOutputs, 14),
    ROUTINE(thornbeck_classOutputs, 14),
    ROUTINE(thornbeck_packSize, 3),
    ROUTINE(thornbeck_pack, 4),
    ROUTINE(thornbeck_unpack, 6),
    ROUTINE(thornbeck_keptSize, 3),
    ROUTINE(thornbeck_keep, 5),
    ROUTINE(thornbeck_regRestore, 20),
    ROUTINE(thornbeck_classRestore, 18),
    ROUTINE(thornbeck_topProximity, 10),
    ROUTINE(thornbeck_release, 1),
    ROUTINE(thornbeck_regPredictTrees, 24),
    ROUTINE(thornbeck_classPredictTrees, 24),
    ROUTINE(thornbeck_checkTrees, 17),
    ROUTINE(thornbeck_levelSetWords, 2),
    ROUTINE(thornbeck_levelSets, 2),
    ROUTINE(thornbeck_nodeInBag, 2),
    ROUTINE(thornbeck_regPredictSets, 28),
    ROUTINE(thornbeck_classPredictSets, 28),
    ROUTINE(thornbeck_checkTreeSets, 20),
    ROUTINE(thornbeck_check_interrupt, 0),
    ROUTINE(thornbeck_setThreads, 1),
    {"thornbeck_settings", (DL_FUNC) &thornbeck_settings, 6, settingsTypes},
    {"thornbeck_syntheticCases", (DL_FUNC) &thornbeck_syntheticCases, 4, syntheticCasesTypes},
    {"thornbeck_importanceTest", (DL_FUNC) &thornbeck_importanceTest, 4, importanceTestTypes},
    ROUTINE(thornbeck_rng_get, 0),
    ROUTINE(thornbeck_rng_put, 0),
    {NULL, NULL, 0, NULL}};

/* The routines through which the data and the trees pass uncopied
 * (transfer.c). */
static const R_CallMethodDef callRoutines[] = {
    {"thornbeck_grow_call", (DL_FUNC) &thornbeck_grow_call, 2},
    {"thornbeck_tree_array", (DL_FUNC) &thornbeck_tree_array, 2},
    {"thornbeck_terminal_cases", (DL_FUNC) &thornbeck_terminal_cases, 5},
    {"thornbeck_decimal_values", (DL_FUNC) &thornbeck_decimal_values, 6},
    {"thornbeck_take_compact", (DL_FUNC) &thornbeck_take_compact, 2},
    {"thornbeck_compact_arrays", (DL_FUNC) &thornbeck_compact_arrays, 4},
    {"thornbeck_pack_ints", (DL_FUNC) &thornbeck_pack_ints, 1},
    {"thornbeck_byte_planes", (DL_FUNC) &thornbeck_byte_planes, 2},
    {"thornbeck_decimal_code", (DL_FUNC) &thornbeck_decimal_code, 3},
    {NULL, NULL, 0}};

void R_init_thornbeck(DllInfo *dll) {
    R_registerRoutines(dll, cRoutines, callRoutines, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
