// The classification trainer's threads inside one tree, lent by its block's
// run (parallel/helper_pool.h). A node's split search draws its candidate
// variables one after the other, and a candidate's scan may itself draw (a
// tie), so the next candidate is known only once the last is scanned. The
// team therefore scans ahead: helpers scan the variables the next draws are
// likely to pick, each scan recording only the cuts that can matter (those
// whose criterion reaches the best of the variable's cuts before it), and
// the calling thread replays the records in draw order, drawing exactly as
// the plain scan draws. Workers never draw; the result is the same with any
// number of threads.
#ifndef THORNBECK_CLASSIFICATION_WORKER_TEAM_H
#define THORNBECK_CLASSIFICATION_WORKER_TEAM_H

#include "parallel/helper_pool.h"

namespace thornbeck::classification {

// A cut of a numeric scan that can change the search's choice.
struct ScanRecord {
    int cut;
    double crit;
};

// The most records a scan keeps; a scan with more is done again by the
// calling thread, plainly.
inline constexpr int kScanRecords = 256;

// Nodes with fewer cases are searched plainly.
inline constexpr int kSharedScanCases = 8192;

// Scratch of the shared search, taken once per trainer call. Plain data:
// it may live in a trainer's frames.
struct CandidateTeam {
    parallel::HelperPool *pool = nullptr;  // null: no team
    int threads = 1;
    int nClass = 0;
    int slots = 0;         // variables one node's scans may hold
    double *threadTotals;  // threads x 2 nClass: left and right class sums
    ScanRecord *records;   // slots x kScanRecords
    int *recordCount;      // slots; -1: more than kScanRecords
    int *slotOf;           // nVar: a scanned variable's slot, -1 none
    int *scanList;         // slots: the variables of one round
};

// The calling thread's team for a trainer call over nVar variables: none
// unless its block's run lends it threads.
CandidateTeam candidateTeamFor(int nVar, int nClass, int nVarTry);

}  // namespace thornbeck::classification

#endif
