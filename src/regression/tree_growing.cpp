// Growing one regression tree: nodes are examined in creation order, each
// open node is handed to the split search, and a split appends its two
// daughters behind the existing nodes. Every node records its mean
// response and sum of squared deviations, every split node its gain.
// The nodes known to be examined next are taken as a batch (see
// BatchScratch), so that their independent work can share threads while
// the draws and every sum keep the order of one node after the other.
#include "context/context.h"
#include "regression/regression.h"
#include "regression/worker_team.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::regression {
namespace {

constexpr int kUnused = 0;
constexpr int kTerminal = -1;
constexpr int kOpen = -2;
constexpr int kSplit = -3;

// Splits one presorted row over entries start .. end into the left
// daughter's cases (inLeft[case] set) and the right daughter's, each in
// its present order, so that the row keeps its ascending order within both
// daughters. Only rows of daughters that will be searched are needed: with
// one of them terminal the other is compacted in place. `spare` holds
// nSample ints.
void partitionRow(int *row, const unsigned char *inLeft, int start, int leftEnd, int end,
                  bool leftOpen, bool rightOpen, int *spare) {
    if (leftOpen && rightOpen) {
        // The left columns move down in place (never past the reading
        // position), the right ones go through spare.
        int left = start;
        int right = 0;
        for (int p = start; p <= end; ++p) {
            const int c = row[p];
            const int s = inLeft[c];
            row[left] = c;
            spare[right] = c;
            left += s;
            right += 1 - s;
        }
        for (int i = 0; i < right; ++i) row[leftEnd + 1 + i] = spare[i];
    } else if (leftOpen) {
        int left = start;
        for (int p = start; p <= end; ++p) {
            const int c = row[p];
            row[left] = c;
            left += inLeft[c];
        }
    } else {
        int right = end;
        for (int p = end; p >= start; --p) {
            const int c = row[p];
            row[right] = c;
            right -= 1 - inLeft[c];
        }
    }
}

// nodeValue and nodeSumSq of the node holding positions first .. last,
// whose responses in position order go into `response` on the way (the
// split search reads them there).
void setNodeMoments(const double *y, const int *caseOrder, int first, int last, double *response,
                    double *nodeValue, double *nodeSumSq) {
    RunningMoments moments;
    for (int p = first; p <= last; ++p) {
        const double d = y[caseOrder[p] - 1];
        response[p] = d;
        moments.add(d);
    }
    *nodeValue = moments.mean;
    *nodeSumSq = moments.sumSq;
}

// Spares of the presorted rows' partition: a split's rows are parted in
// this many groups of variables at most, each through a spare of its own.
constexpr int kRowGroups = 3;

}  // namespace

namespace {

// The store's slice: the room past the sink's per-node arrays, which the
// sink's arrays may have moved.
void pointAtSink(NodeStore &store) {
    forest::TreeSink &k = *store.sink;
    const long base = k.nodeState.size;
    store.tree = TreeSlice{k.leftChild.data + base, k.rightChild.data + base, k.splitPoint.data + base,
                           k.nodeValue.data + base, k.nodeState.data + base,  k.splitVar.data + base,
                           k.nodeSumSq.data + base, k.splitGain.data + base};
}

}  // namespace

bool reserveNodes(NodeStore &store, int needed, int maxNodes) {
    if (needed <= store.capacity) return true;
    forest::TreeSink &k = *store.sink;
    const long base = k.nodeState.size;
    // By a quarter of the sink's arrays as a whole: the last enlargement
    // leaves at most a fifth unused, and the trees after a block's first
    // move the arrays they follow a few times only.
    long wanted = store.capacity + (base + store.capacity) / 4L;
    if (wanted < 64) wanted = 64;
    if (wanted < needed) wanted = needed;
    if (wanted > maxNodes) wanted = maxNodes;
    const int capacity = static_cast<int>(wanted);
    const int used = store.capacity;
    context::MemoryList &memory = context::currentContext->transient;
    // One array at a time, so that a block holds the old arrays and one
    // new one, not two stores, while it copies. Running out leaves the
    // store whole at its old capacity: the arrays moved so far hold what
    // they held, and zeros beyond.
    bool taken = true;
    // nodeStart and nodePop keep their room from tree to tree (nodeSlots):
    // a later tree's first slots come back as zeros.
    const bool room = capacity <= store.nodeSlots;
    auto moved = [&](int *&array) {
        if (!taken) return;
        if (room) {
            for (int n = used; n < capacity; ++n) array[n] = 0;
            return;
        }
        int *to = static_cast<int *>(memory.take(sizeof(int) * static_cast<std::size_t>(capacity)));
        if (to == nullptr) {
            taken = false;
            return;
        }
        if (array != nullptr) {
            for (int n = 0; n < used; ++n) to[n] = array[n];
            memory.release(array);
        }
        array = to;
    };
    auto grown = [&](auto &array) { taken = taken && array.reserve(base + capacity); };
    grown(k.leftChild);
    grown(k.rightChild);
    grown(k.splitPoint);
    grown(k.nodeValue);
    grown(k.nodeState);
    grown(k.splitVar);
    grown(k.nodeSumSq);
    grown(k.splitGain);
    pointAtSink(store);
    moved(store.nodeStart);
    moved(store.nodePop);
    if (!taken) return false;
    if (!room) store.nodeSlots = capacity;
    store.capacity = capacity;
    return true;
}

void keepStoredTree(NodeStore &store, int nodes) {
    forest::TreeSink &k = *store.sink;
    k.leftChild.size += nodes;
    k.rightChild.size += nodes;
    k.splitPoint.size += nodes;
    k.nodeValue.size += nodes;
    k.nodeState.size += nodes;
    k.splitVar.size += nodes;
    k.nodeSumSq.size += nodes;
    k.splitGain.size += nodes;
    store.capacity -= nodes;
    pointAtSink(store);
}

void growTree(const double *x, long varStride, long caseStride, const double *y, int nVar,
              int nSample, const TreeSlice &slice, int maxNodes, int *nodeCount, int minNodeSize,
              int nVarTry, const int *levelCount, double *gainSum, int *varUsed,
              const GrowScratch &scratch, const SampleOrder *order, WorkerTeam *team,
              NodeStore *store) {
    int *caseOrder = scratch.caseOrder;
    // The node arrays: the slice and scratch, or a store that grows; the
    // tasks below read them through these names, which only the calling
    // thread moves, between phases.
    if (store != nullptr) {
        store->exhausted = !reserveNodes(*store, 1, maxNodes);
        if (store->exhausted) {
            *nodeCount = 0;
            return;
        }
    }
    TreeSlice tree = store != nullptr ? store->tree : slice;
    int *nodeStart = store != nullptr ? store->nodeStart : scratch.nodeStart;
    int *nodePop = store != nullptr ? store->nodePop : scratch.nodePop;
    int capacity = store != nullptr ? store->capacity : maxNodes;
    // Each open node's range of the presorted rows, first entry and one
    // past the last (equal: none), until it is decided. In a store, whose
    // new slots are zeros, they are the node's child slots, a node decided
    // terminal getting zeros back; in the caller's slice, whose unused
    // slots the grower leaves as they are, arrays of the scratch.
    int *rowFirst = store != nullptr ? tree.leftChild : scratch.nodeRowStart;
    int *rowPast = store != nullptr ? tree.rightChild : scratch.nodeRowPast;
    // Room for node index `last`; slots from capacity on are unused (0).
    // False when memory ran out.
    auto reserve = [&](int last) {
        if (last < capacity) return true;
        if (!reserveNodes(*store, last + 1, maxNodes)) return false;
        tree = store->tree;
        nodeStart = store->nodeStart;
        nodePop = store->nodePop;
        rowFirst = tree.leftChild;
        rowPast = tree.rightChild;
        capacity = store->capacity;
        return true;
    };
    const BatchScratch &batch = scratch.batch;
    NodeData data{x, varStride, caseStride, caseOrder, scratch.response};
    // This tree's level sets follow the earlier trees' in the pool.
    FactorScratch factors = scratch.factors;
    if (factors.pool != nullptr) {
        factors.treeStart = factors.pool->size;
        data.factors = &factors;
    }
    const bool ordered = order != nullptr && order->sortedColumns != nullptr;
    if (order != nullptr) {
        data.columnResponse = y;
        data.sortedColumns = order->sortedColumns;
        data.orderStride = order->distinct;
        data.presorted = order->presorted;
        data.columnRank = order->caseRank;
        data.rankStride = order->nCase;
        data.binCount = order->binCount;
        data.binValue = order->binValue;
        data.drawCount = order->drawCount;
    }
    // A presorted row counts the daughters' distinct cases.
    int firstOrdered = -1;
    if (ordered)
        for (int v = nVar - 1; v >= 0; --v)
            if (order->presorted[v] != 0) firstOrdered = v;

    clearArray(tree.nodeState, capacity);
    clearArray(tree.nodeValue, capacity);
    clearArray(tree.nodeSumSq, capacity);
    clearArray(tree.splitGain, capacity);
    clearArray(nodeStart, capacity);
    clearArray(nodePop, capacity);
    // Positions name the cases drawn, in draw order, or the sample's
    // columns. The trainer draws into caseOrder itself (sampleCase is
    // caseOrder): each entry is read before it is written.
    if (order != nullptr && order->sampleCase != nullptr) {
        for (int i = 0; i < nSample; ++i) caseOrder[i] = order->sampleCase[i] + 1;
    } else {
        for (int i = 0; i < nSample; ++i) caseOrder[i] = i + 1;
    }
    if (data.factors != nullptr) shiftTreeLevels(data, y, nSample);

    // The root is always open, whatever minNodeSize is.
    nodeStart[0] = 0;
    nodePop[0] = nSample;
    tree.nodeState[0] = kOpen;
    if (ordered) {
        rowFirst[0] = 0;
        rowPast[0] = order->distinct;
    }
    setNodeMoments(y, caseOrder, 0, nSample - 1, scratch.response, &tree.nodeValue[0], &tree.nodeSumSq[0]);

    const bool shared = team != nullptr && team->size() > 1;
    // The nodes of a batch are decided on the team as well when the sort
    // they may call is the library's own (a block's, the same on every
    // thread; the host's is called on the host's thread only) and no factor
    // orders its levels (that search works in the tree's factor scratch).
    const bool sharedChoice = shared && context::currentContext != nullptr && data.factors == nullptr;
    // A large node's sort shares the team too, inside its node's task: the
    // pool's threads then join the batches of whichever tasks open one.
    rcompat::TaskRunner sortRunner;
    if (sharedChoice && team->lent()) {
        sortRunner.self = team;
        sortRunner.threads = team->size();
        sortRunner.run = [](void *self, int count, void (*task)(void *, int), void *context) {
            auto each = [task, context](int t, int) { task(context, t); };
            static_cast<WorkerTeam *>(self)->forEach(count, each);
        };
        data.sortRunner = &sortRunner;
    }
    // Spares indexed as the positions or the presorted rows they serve, so
    // that splits and groups working at once never meet: the sort's
    // companion and the two halves of its keys, which no phase of a batch
    // reads any more once its nodes are decided. The keys' memory is only
    // ever read back as what was last written to it.
    int *const spares[kRowGroups] = {scratch.split.companion, reinterpret_cast<int *>(scratch.split.sorted),
                                     reinterpret_cast<int *>(scratch.split.sorted) + nSample};
    // A phase goes to the team only with enough work (in cases visited) to
    // repay waking it.
    auto runTasks = [team, shared](int count, long work, auto &task) {
        if (shared && work >= kParallelWork) {
            team->forEach(count, task);
        } else {
            for (int i = 0; i < count; ++i) task(i, 0);
        }
    };

    // The evaluation of a batch: task i is candidate taskPart[i] of batch
    // entry taskNode[i], or all its candidates when taskPart[i] < 0.
    auto evaluate = [&](int task, int) {
        const int b = batch.taskNode[task];
        const int node = batch.nodes[b];
        const int start = nodeStart[node];
        const int pop = nodePop[node];
        const double nodeSum = static_cast<double>(pop) * tree.nodeValue[node];
        CandidateEval *candidates = batch.candidates + static_cast<long>(b) * nVarTry;
        const int part = batch.taskPart[task];
        const int rowStart = ordered ? rowFirst[node] : 0;
        const int rowEnd = ordered ? rowPast[node] - 1 : -1;
        for (int t = part < 0 ? 0 : part; t < (part < 0 ? nVarTry : part + 1); ++t)
            evaluateCandidate(data, levelCount, start, start + pop - 1, nodeSum, pop,
                              candidates[t], rowStart, rowEnd);
    };
    // Split s of the batch, decided: its sides, the partition of its cases
    // and its daughters' sizes, moments and states. Daughter indices were
    // given in node order; each split writes only its own node's range and
    // entries.
    auto applySplit = [&](int s, int) {
        const int b = batch.splitBatch[s];
        const int node = batch.nodes[b];
        const int start = nodeStart[node];
        const int end = start + nodePop[node] - 1;
        const CandidateEval &best =
            batch.candidates[static_cast<long>(b) * nVarTry + batch.splitWinner[s]];
        SplitResult split{};
        finishSplit(data, start, end, best, batch.splitCrit[s], levelCount, scratch.split.side,
                    split);
        // The left daughter's cases first, each group in its present order:
        // the left ones move down in place (never past the reading
        // position), the right ones go through the node's part of a spare.
        {
            const unsigned char *side = scratch.split.side;
            int *spare = spares[0] + start;
            int left = start;
            int right = 0;
            for (int p = start; p <= end; ++p) {
                const int c = caseOrder[p];
                const int toLeft = side[p];
                caseOrder[left] = c;
                spare[right] = c;
                left += toLeft;
                right += 1 - toLeft;
            }
            for (int i = 0; i < right; ++i) caseOrder[left + i] = spare[i];
        }
        if (ordered) batch.splitRows[4 * s] = split.nLeft;
        tree.splitVar[node] = split.bestVar;
        tree.splitPoint[node] = split.bestSplit;
        tree.splitGain[node] = split.bestGain;

        const int left = tree.leftChild[node] - 1;
        const int right = tree.rightChild[node] - 1;
        nodePop[left] = split.leftEnd - start + 1;
        nodePop[right] = end - split.leftEnd;
        nodeStart[left] = start;
        nodeStart[right] = split.leftEnd + 1;
        setNodeMoments(y, caseOrder, start, split.leftEnd, scratch.response, &tree.nodeValue[left],
                       &tree.nodeSumSq[left]);
        tree.nodeState[left] = nodePop[left] <= minNodeSize ? kTerminal : kOpen;
        setNodeMoments(y, caseOrder, split.leftEnd + 1, end, scratch.response, &tree.nodeValue[right],
                       &tree.nodeSumSq[right]);
        tree.nodeState[right] = nodePop[right] <= minNodeSize ? kTerminal : kOpen;
        if (!ordered) return;
        // Which of the node's distinct cases go left, and how many, for the
        // presorted rows of daughters that will be searched. A node with
        // rows holds every draw of its cases, so no other split of the
        // batch writes the same flags. A split whose daughters are not its
        // sides (each keeps a position) may part one case's draws: the
        // rows, which hold a case once, cannot follow it (marked by an
        // empty row range).
        int *rows = batch.splitRows + 4 * s;
        if (rows[2] < rows[1] || (tree.nodeState[left] != kOpen && tree.nodeState[right] != kOpen)) return;
        if (rows[0] != split.leftEnd - start + 1) {
            rows[2] = rows[1] - 1;
            return;
        }
        for (int p = start; p <= end; ++p) order->inLeft[caseOrder[p] - 1] = p <= split.leftEnd ? 1 : 0;
        const int *row = order->sortedColumns + firstOrdered * static_cast<long>(order->distinct);
        int distinctLeft = 0;
        for (int q = rows[1]; q <= rows[2]; ++q) distinctLeft += order->inLeft[row[q]];
        rows[3] = rows[1] + distinctLeft - 1;
    };
    // The partition of the presorted rows of split s over the node's row
    // range: the rows of group taskPart[i] (variables v with v % kRowGroups
    // equal to it), or every row when taskPart[i] < 0.
    auto partitionRows = [&](int task, int) {
        const int s = batch.taskNode[task];
        const int part = batch.taskPart[task];
        const int node = batch.nodes[batch.splitBatch[s]];
        const int *rows = batch.splitRows + 4 * s;
        const int start = rows[1];
        const int end = rows[2];
        const bool leftOpen = tree.nodeState[tree.leftChild[node] - 1] == kOpen;
        const bool rightOpen = tree.nodeState[tree.rightChild[node] - 1] == kOpen;
        int *spare = spares[part < 0 ? 0 : part] + start;
        const long stride = order->distinct;
        for (int v = part < 0 ? 0 : part; v < nVar; v += part < 0 ? 1 : kRowGroups) {
            if (order->presorted[v] == 0) continue;
            partitionRow(order->sortedColumns + v * stride, order->inLeft, start, rows[3], end, leftOpen,
                         rightOpen, spare);
        }
    };

    // Batch entry b's winner (or -1) and criterion, into its entries of
    // splitWinner and splitCrit.
    auto choose = [&](int b, int) {
        const int node = batch.nodes[b];
        const int start = nodeStart[node];
        const int pop = nodePop[node];
        // The node's sum as size times mean, not a fresh sum.
        const double nodeSum = static_cast<double>(pop) * tree.nodeValue[node];
        const SplitScratch view{scratch.split.sorted, scratch.split.companion, scratch.split.side,
                                scratch.split.pool, batch.candidates + static_cast<long>(b) * nVarTry};
        double critMax = 0.0;
        batch.splitWinner[b] =
            chooseCandidate(data, levelCount, start, start + pop - 1, nVarTry, nodeSum, pop, view, &critMax);
        batch.splitCrit[b] = critMax;
    };

    int ncur = 0;  // index of the last node created
    int k = 0;
    while (k < maxNodes - 2) {
        if (k > ncur || ncur >= maxNodes - 2) break;
        // The batch: open nodes from k on that are examined whatever the
        // nodes before them do. Node j is, as long as the capacity check
        // passes even if every open node before it splits.
        int count = 0;
        int worst = ncur;
        int j = k;
        for (; j <= ncur && j < maxNodes - 2 && count < batch.capacity; ++j) {
            if (tree.nodeState[j] != kOpen) continue;
            if (worst >= maxNodes - 2) break;
            batch.nodes[count++] = j;
            worst += 2;
        }
        if (count == 0) {
            k = j;
            continue;
        }
        // The batch's daughters take at most the indices up to `worst`.
        if (!reserve(worst)) {
            store->exhausted = true;
            *nodeCount = 0;
            return;
        }

        // The draws, in node order: nVarTry per node, as the nodes would
        // take them one after the other. The responses in position order,
        // the same for every candidate of a node, were gathered when the
        // node was made.
        int tasks = 0;
        long cases = 0;
        for (int b = 0; b < count; ++b) {
            const int node = batch.nodes[b];
            cases += nodePop[node];
            drawCandidates(nVar, nVarTry, scratch.split.pool,
                           batch.candidates + static_cast<long>(b) * nVarTry);
            if (shared && nodePop[node] >= kParallelNodeSize) {
                for (int t = 0; t < nVarTry; ++t) {
                    batch.taskNode[tasks] = b;
                    batch.taskPart[tasks++] = t;
                }
            } else {
                batch.taskNode[tasks] = b;
                batch.taskPart[tasks++] = -1;
            }
        }
        runTasks(tasks, cases * nVarTry, evaluate);

        // Each node's winner (what needs sorting is sorted here, each node
        // in its own positions of the sort arrays), kept in the batch's
        // entry b until the node is decided; then each node decided in node
        // order, a split node's daughters taking the next two indices.
        if (sharedChoice) runTasks(count, cases, choose);
        else
            for (int b = 0; b < count; ++b) choose(b, 0);
        int splits = 0;
        long splitCases = 0;
        for (int b = 0; b < count; ++b) {
            const int node = batch.nodes[b];
            const int start = nodeStart[node];
            const int pop = nodePop[node];
            const SplitScratch view{scratch.split.sorted, scratch.split.companion,
                                    scratch.split.side, scratch.split.pool,
                                    batch.candidates + static_cast<long>(b) * nVarTry};
            // Entry b is read before entry `splits` (at most b) is written.
            const double critMax = batch.splitCrit[b];
            const int winner = batch.splitWinner[b];
            if (winner < 0) {
                tree.nodeState[node] = kTerminal;
                if (ordered) rowFirst[node] = rowPast[node] = 0;
                continue;
            }
            CandidateEval &best = view.candidates[winner];
            if (best.ordered) keepOrderedSet(data, levelCount[best.var], start, start + pop - 1, best);
            if (ordered) {
                batch.splitRows[4 * splits + 1] = rowFirst[node];
                batch.splitRows[4 * splits + 2] = rowPast[node] - 1;
            }
            tree.nodeState[node] = kSplit;
            tree.leftChild[node] = ncur + 2;
            tree.rightChild[node] = ncur + 3;
            ncur += 2;
            batch.splitBatch[splits] = b;
            batch.splitWinner[splits] = winner;
            batch.splitCrit[splits] = critMax;
            ++splits;
            splitCases += pop;
        }
        runTasks(splits, splitCases, applySplit);

        // The gains add up in node order; then the presorted rows follow
        // for daughters that will be searched.
        int rowTasks = 0;
        long rowCases = 0;
        for (int s = 0; s < splits; ++s) {
            const int node = batch.nodes[batch.splitBatch[s]];
            const int v = tree.splitVar[node];
            varUsed[v - 1] = 1;
            gainSum[v - 1] += tree.splitGain[node];
            if (!ordered) continue;
            const int left = tree.leftChild[node] - 1;
            const int right = tree.rightChild[node] - 1;
            const int *rows = batch.splitRows + 4 * s;
            // Without valid rows, neither daughter has any.
            rowFirst[left] = rowPast[left] = 0;
            rowFirst[right] = rowPast[right] = 0;
            if (rows[2] < rows[1] || (tree.nodeState[left] != kOpen && tree.nodeState[right] != kOpen))
                continue;
            // The split counted its distinct cases going left.
            const int rowStart = rows[1];
            const int rowEnd = rows[2];
            const int distinctLeft = rows[3] - rowStart + 1;
            if (tree.nodeState[left] == kOpen) {
                rowFirst[left] = rowStart;
                rowPast[left] = rowStart + distinctLeft;
            }
            if (tree.nodeState[right] == kOpen) {
                rowFirst[right] = rowStart + distinctLeft;
                rowPast[right] = rowEnd + 1;
            }
            rowCases += static_cast<long>(rowEnd - rowStart + 1) * nVar;
            if (shared && nodePop[node] >= kParallelNodeSize) {
                for (int g = 0; g < kRowGroups && g < nVar; ++g) {
                    batch.taskNode[rowTasks] = s;
                    batch.taskPart[rowTasks++] = g;
                }
            } else {
                batch.taskNode[rowTasks] = s;
                batch.taskPart[rowTasks++] = -1;
            }
        }
        runTasks(rowTasks, rowCases, partitionRows);
        k = j;
    }

    // Open nodes never examined (capacity or the loop bound ran out) end
    // terminal.
    // Slots beyond the capacity are unused.
    int unused = 0;
    for (int n = 0; n < capacity; ++n) {
        if (tree.nodeState[n] == kUnused) ++unused;
        else if (tree.nodeState[n] == kOpen) {
            tree.nodeState[n] = kTerminal;
            if (ordered) rowFirst[n] = rowPast[n] = 0;
        }
    }
    *nodeCount = capacity - unused;
}

}  // namespace thornbeck::regression
