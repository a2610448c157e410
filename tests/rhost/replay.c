/* Replays one recorded call of a library driver through the standalone
 * host and writes every argument array back after the call.
 *
 *   thornbeck_replay <call file> <result file>
 *
 * The R package's tests record the exact arrays of a .C call together with
 * the seed given to set.seed(); this program seeds the standalone stream
 * with the same value, makes the same call inside hostCall and writes the
 * arrays out again, so that the test can compare both hosts bit for bit.
 *
 * File layout (little-endian): the 4 bytes "TBRC"; int32 version (1);
 * int32 seed; int32 name length and the routine name; int32 argument count;
 * then per argument int32 type (1 = int32, 2 = double), int32 element count
 * and the elements. The result file has the same layout.
 *
 * Exit status: 0 after a completed call, 1 on a malformed file or an
 * unknown routine, 3 when the host abandoned the call. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "thornbeck.h"
#include "thornbeck_host.h"

enum { kInt = 1, kDouble = 2, kMaxArgs = 64 };

typedef struct {
    int32_t type;
    int32_t length;
    void *data;
} Argument;

typedef struct {
    char routine[64];
    int32_t seed;
    int32_t count;
    Argument args[kMaxArgs];
} Call;

static int readInt(FILE *f, int32_t *v) { return fread(v, sizeof *v, 1, f) == 1; }
static int writeInt(FILE *f, int32_t v) { return fwrite(&v, sizeof v, 1, f) == 1; }

static int readCall(const char *path, Call *call) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return 0;
    char magic[4];
    int32_t version = 0, nameLength = 0;
    int ok = fread(magic, 1, 4, f) == 4 && memcmp(magic, "TBRC", 4) == 0 &&
             readInt(f, &version) && version == 1 && readInt(f, &call->seed) &&
             readInt(f, &nameLength) && nameLength > 0 &&
             nameLength < (int32_t)sizeof call->routine &&
             fread(call->routine, 1, (size_t)nameLength, f) == (size_t)nameLength &&
             readInt(f, &call->count) && call->count > 0 && call->count <= kMaxArgs;
    if (ok) call->routine[nameLength] = '\0';
    for (int i = 0; ok && i < call->count; ++i) {
        Argument *a = &call->args[i];
        ok = readInt(f, &a->type) && readInt(f, &a->length) &&
             (a->type == kInt || a->type == kDouble) && a->length >= 0;
        if (!ok) break;
        const size_t size = a->type == kInt ? sizeof(int32_t) : sizeof(double);
        /* At least one element, so that an empty array still has an address. */
        a->data = calloc(a->length > 0 ? (size_t)a->length : 1, size);
        ok = a->data != NULL &&
             fread(a->data, size, (size_t)a->length, f) == (size_t)a->length;
    }
    fclose(f);
    return ok;
}

static int writeCall(const char *path, const Call *call) {
    FILE *f = fopen(path, "wb");
    if (f == NULL) return 0;
    const int32_t nameLength = (int32_t)strlen(call->routine);
    int ok = fwrite("TBRC", 1, 4, f) == 4 && writeInt(f, 1) && writeInt(f, call->seed) &&
             writeInt(f, nameLength) &&
             fwrite(call->routine, 1, (size_t)nameLength, f) == (size_t)nameLength &&
             writeInt(f, call->count);
    for (int i = 0; ok && i < call->count; ++i) {
        const Argument *a = &call->args[i];
        const size_t size = a->type == kInt ? sizeof(int32_t) : sizeof(double);
        ok = writeInt(f, a->type) && writeInt(f, a->length) &&
             fwrite(a->data, size, (size_t)a->length, f) == (size_t)a->length;
    }
    return fclose(f) == 0 && ok;
}

#define I(k) ((int *)call->args[k].data)
#define D(k) ((double *)call->args[k].data)

static void replayBody(void *context) {
    Call *call = context;
    hostSetSeed(call->seed);
    if (strcmp(call->routine, "classRF") == 0) {
        classRF(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11),
                D(12), D(13), I(14), I(15), I(16), D(17), D(18), D(19), D(20), I(21), I(22),
                I(23), I(24), I(25), I(26), D(27), D(28), I(29), D(30), I(31), I(32), D(33),
                I(34), I(35), D(36), D(37), I(38), D(39), I(40), I(41), D(42), I(43));
    } else if (strcmp(call->routine, "regRF") == 0) {
        regRF(D(0), D(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11), I(12),
              I(13), I(14), D(15), D(16), D(17), D(18), D(19), I(20), I(21), I(22), I(23),
              D(24), I(25), D(26), D(27), I(28), I(29), I(30), D(31), I(32), D(33), I(34),
              D(35), D(36), D(37), D(38), I(39), I(40), D(41), D(42), I(43), I(44), D(45),
              I(46));
    } else if (strcmp(call->routine, "classForest") == 0) {
        classForest(I(0), I(1), I(2), I(3), I(4), I(5), D(6), D(7), call->args[8].data, D(9),
                    D(10), I(11), I(12), I(13), I(14), I(15), I(16), I(17), I(18), I(19),
                    I(20), I(21), D(22), I(23));
    } else if (strcmp(call->routine, "regForest") == 0) {
        regForest(D(0), D(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), D(9), D(10), I(11),
                  I(12), I(13), I(14), I(15), D(16), I(17), D(18), I(19), I(20));
    } else if (strcmp(call->routine, "thornbeck_regPredictTrees") == 0) {
        thornbeck_regPredictTrees(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10),
                                  D(11), D(12), I(13), D(14), D(15), I(16), D(17), I(18), I(19),
                                  I(20), D(21), I(22), I(23));
    } else if (strcmp(call->routine, "thornbeck_classPredictTrees") == 0) {
        thornbeck_classPredictTrees(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9),
                                    D(10), I(11), I(12), D(13), D(14), I(15), I(16), I(17), I(18),
                                    I(19), I(20), D(21), I(22), I(23));
    } else if (strcmp(call->routine, "thornbeck_regQuantiles") == 0) {
        thornbeck_regQuantiles(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), D(11), D(12),
                               I(13), D(14), I(15), I(16), I(17), I(18), D(19), D(20), I(21), D(22), D(23),
                               D(24), I(25), I(26), I(27));
    } else if (strcmp(call->routine, "thornbeck_regQuantilesSets") == 0) {
        thornbeck_regQuantilesSets(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), D(11),
                                   D(12), I(13), I(14), I(15), I(16), I(17), D(18), I(19), I(20), I(21), I(22),
                                   D(23), D(24), I(25), D(26), D(27), D(28), I(29), I(30), I(31));
    } else if (strcmp(call->routine, "thornbeck_regPredictSets") == 0) {
        thornbeck_regPredictSets(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), D(11),
                                 D(12), I(13), I(14), I(15), I(16), I(17), D(18), D(19), I(20), D(21), I(22),
                                 I(23), I(24), D(25), I(26), I(27));
    } else if (strcmp(call->routine, "thornbeck_classPredictSets") == 0) {
        thornbeck_classPredictSets(D(0), I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), D(10), I(11),
                                   I(12), I(13), I(14), I(15), I(16), D(17), D(18), I(19), I(20), I(21),
                                   I(22), I(23), I(24), D(25), I(26), I(27));
    }
}

/* Argument count and the type of every position of the four drivers and
 * the compact predictors (the quantiles' among them)
 * ('i' int32, 'd' double, '.' either). */
static const char *signatureOf(const char *routine) {
    if (strcmp(routine, "classRF") == 0) return "diiiiiiiiiiiddiiiddddiiiiiiddidiidiiddidiidi";
    if (strcmp(routine, "regRF") == 0) return "ddiiiiiiiiiiiiidddddiiiididdiiidididdddiiddiidi";
    if (strcmp(routine, "classForest") == 0) return "iiiiiidd.ddiiiiiiiiiiidi";
    if (strcmp(routine, "regForest") == 0) return "ddiiiiiiiddiiiiididii";
    if (strcmp(routine, "thornbeck_regPredictTrees") == 0) return "diiiiiiiiiiddiddidiiidii";
    if (strcmp(routine, "thornbeck_classPredictTrees") == 0) return "diiiiiiiiidiiddiiiiiidii";
    if (strcmp(routine, "thornbeck_regQuantiles") == 0) return "diiiiiiiiiiddidiiiiddidddiii";
    if (strcmp(routine, "thornbeck_regQuantilesSets") == 0) return "diiiiiiiiiiddiiiiidiiiiddidddiii";
    if (strcmp(routine, "thornbeck_regPredictSets") == 0) return "diiiiiiiiiiddiiiiiddidiiidii";
    if (strcmp(routine, "thornbeck_classPredictSets") == 0) return "diiiiiiiiidiiiiiiddiiiiiidii";
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: thornbeck_replay <call file> <result file>\n");
        return 1;
    }
    static Call call;
    if (!readCall(argv[1], &call)) {
        fprintf(stderr, "thornbeck_replay: cannot read a call from %s\n", argv[1]);
        return 1;
    }
    const char *signature = signatureOf(call.routine);
    if (signature == NULL || (int)strlen(signature) != call.count) {
        fprintf(stderr, "thornbeck_replay: unknown routine or wrong argument count: %s/%d\n",
                call.routine, call.count);
        return 1;
    }
    for (int i = 0; i < call.count; ++i) {
        const char want = signature[i];
        if ((want == 'i' && call.args[i].type != kInt) ||
            (want == 'd' && call.args[i].type != kDouble)) {
            fprintf(stderr, "thornbeck_replay: argument %d of %s has the wrong type\n", i + 1,
                    call.routine);
            return 1;
        }
    }
    const int status = hostCall(replayBody, &call);
    if (status != THORNBECK_HOST_OK) {
        fprintf(stderr, "thornbeck_replay: the host abandoned the call (%d)\n", status);
        return 3;
    }
    if (!writeCall(argv[2], &call)) {
        fprintf(stderr, "thornbeck_replay: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
