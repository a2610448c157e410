# Black-box check inside R itself: the core library, dyn.load'ed into R so
# that R is its host, grows blocks on worker threads (thornbeck_regGrow,
# thornbeck_classGrow); block b must equal the plain trainer called with
# .C after RNGkind("L'Ecuyer-CMRG") with .Random.seed set to stream b, where
# stream 0 is what set.seed(seed) leaves and stream b+1 is
# parallel::nextRNGStream(stream b). A block's permutation importance draws
# from a stream of its own, so its trees are the trainer's without
# importance. Trees, out-of-bag outputs and the gain importance are compared
# with identical(), classes where no tie is drawn.
#
# Usage: Rscript lecuyer_blocks.R LIBTHORNBECK.so
args <- commandArgs(trailingOnly = TRUE)
dyn.load(args[1])
failures <- 0L
check <- function(what, a, b) {
  if (!identical(a, b)) {
    cat("FAIL:", what, "\n")
    failures <<- failures + 1L
  }
}

streamOf <- function(seed, b) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- .Random.seed
  for (i in seq_len(b)) s <- parallel::nextRNGStream(s)
  s
}

# ---- regression: 80 cases, 4 variables (one categorical, 3 levels)
set.seed(1, kind = "Mersenne-Twister")
n <- 80L; p <- 4L
x <- matrix(runif(n * p), p, n)
x[3, ] <- sample(1:3, n, replace = TRUE)
y <- x[1, ] * 3 + x[3, ] + rnorm(n, sd = 0.2)
levels <- c(1L, 1L, 3L, 1L)
maxNodes <- 2L * n + 1L
ntree <- 11L; blockTrees <- 4L; seed <- 2024L

grow <- .C("thornbeck_regGrow", x = x, y = y, dims = c(n, p), sampleSize = n, minNodeSize = 5L,
           maxNodes = maxNodes, nVarTry = 2L, impOptions = c(1L, 0L, 1L), levelCount = levels,
           maxLevels = 3L, doProximity = 0L, oobProx = 0L, biasCorr = 0L, keepLastPermutation = 0L,
           replace = 1L, hasTest = 0L, xTest = 0, nTest = 0L, yTest = 0, testLabelled = 0L,
           condMaxSplits = 0L, condVarMask = integer(p * p), useCaseWeights = 0L, caseWeights = 0,
           growth = c(0L, ntree, blockTrees, 2L, 1L, 2L, 0L, seed, 0L), handle = 0L, status = -1L)
check("regression block grown", grow$status, 0L)
info <- .C("thornbeck_forestInfo", grow$handle, info = integer(10))$info
trees <- .C("thornbeck_regTrees", grow$handle, nodeCount = integer(info[3]), nodeState = integer(info[4]),
            leftChild = integer(info[4]), rightChild = integer(info[4]), splitVar = integer(info[4]),
            splitPoint = double(info[4]), nodeValue = double(info[4]), nodeSumSq = double(info[4]),
            splitGain = double(info[4]))
out <- .C("thornbeck_regOutputs", grow$handle, oobPred = double(n), oobCount = integer(n),
          oobMse = double(info[3]), importance = double(2 * p), importanceSD = double(p), 0, 0, 0, 0, 0,
          0, 0, 0)
invisible(.C("thornbeck_release", grow$handle))

.Random.seed <- streamOf(seed, 2L)
k <- info[3]  # the block's trees: 11 - 2 x 4 = 3
r <- .C("regRF", x = x, y = y, dims = c(n, p), sampleSize = n, minNodeSize = 5L, maxNodes = maxNodes,
        ntree = k, nVarTry = 2L, impOptions = c(0L, 0L, 1L), levelCount = levels, maxLevels = 3L,
        traceEvery = 0L, doProximity = 0L, oobProx = 0L, biasCorr = 0L, oobPred = double(n),
        importance = double(p), localImportance = double(1), importanceSD = double(p),
        proximity = double(1), nodeCount = integer(k), nodeState = integer(maxNodes * k),
        leftChild = integer(maxNodes * k), rightChild = integer(maxNodes * k),
        nodeValue = double(maxNodes * k), splitVar = integer(maxNodes * k),
        splitPoint = double(maxNodes * k), oobMse = double(k), keepOptions = c(1L, 0L, 0L),
        replace = 1L, hasTest = 0L, xTest = 0, nTest = 0L, yTest = 0, testLabelled = 0L,
        testPred = double(1), proxTest = double(1), testMse = double(k), biasCoef = double(2),
        oobCount = integer(n), keptInBag = integer(1), nodeSumSq = double(maxNodes * k),
        splitGain = double(maxNodes * k), condMaxSplits = 0L, lastGroupCode = integer(1),
        lastPermutedX = double(1), condVarMask = integer(p * p))
check("regression node counts", trees$nodeCount, r$nodeCount)
used <- unlist(lapply(seq_len(k), function(t) (t - 1L) * maxNodes + seq_len(r$nodeCount[t])))
check("regression node states", trees$nodeState, r$nodeState[used])
check("regression node values", trees$nodeValue, r$nodeValue[used])
split <- r$nodeState[used] != -1L
check("regression split points", trees$splitPoint[split], r$splitPoint[used][split])
check("regression out-of-bag predictions", out$oobPred, r$oobPred)
check("regression out-of-bag error", out$oobMse, r$oobMse)
check("regression gain", out$importance[p + seq_len(p)], r$importance)

# ---- classification: 90 cases, 3 variables, 3 classes
set.seed(2, kind = "Mersenne-Twister")
n <- 90L; p <- 3L
x <- matrix(runif(n * p), p, n)
label <- as.integer(1L + (x[1, ] + x[2, ] + runif(n) * 0.5) %/% 0.9)
label[label > 3L] <- 3L
maxNodes <- 2L * n + 1L
ntree <- 9L; blockTrees <- 3L; seed <- -77L
opts <- c(0L, 1L, 0L, 1L, 0L, 0L, 1L, 1L, 0L, 0L, 0L)
plain <- opts
plain[2L] <- 0L  # the reference without importance
grow <- .C("thornbeck_classGrow", x = x, dims = c(p, n), classLabel = label, nClass = 3L,
           levelCount = rep(1L, p), maxLevels = 1L, sampleSize = n, nSampleSize = 1L, stratum = integer(n),
           options = opts, nVarTry = 2L, useClassWeights = 0L, classWeight = rep(1, 3),
           cutoff = rep(1 / 3, 3), minNodeSize = 1L, maxNodes = maxNodes, hasTest = 0L, xTest = 0,
           testLabel = 0L, nTest = 0L, testLabelled = 0L, condMaxSplits = 0L, condVarMask = integer(p * p),
           useCaseWeights = 0L, caseWeights = 0,
           growth = c(0L, ntree, blockTrees, 1L, 1L, 2L, 0L, seed, 0L), handle = 0L, status = -1L)
check("classification block grown", grow$status, 0L)
info <- .C("thornbeck_forestInfo", grow$handle, info = integer(10))$info
trees <- .C("thornbeck_classTrees", grow$handle, nodeCount = integer(info[3]), nodeState = integer(info[4]),
            childPair = integer(2 * info[4]), splitVar = integer(info[4]), splitPoint = double(info[4]),
            nodeClass = integer(info[4]), splitGain = double(info[4]))
out <- .C("thornbeck_classOutputs", grow$handle, oobClass = integer(n), oobVotes = integer(3 * n),
          oobErrorRate = double(4 * info[3]), importance = double(p * 5), importanceSD = double(p * 4),
          0, proximity = double(n * n), 0, 0, 0, 0, 0, 0)
invisible(.C("thornbeck_release", grow$handle))

.Random.seed <- streamOf(seed, 1L)
k <- info[3]
r <- .C("classRF", x = x, dims = c(p, n), classLabel = label, nClass = 3L, levelCount = rep(1L, p),
        maxLevels = 1L, sampleSize = n, stratum = integer(n), options = plain, ntree = k, nVarTry = 2L,
        useClassWeights = 0L, classWeight = rep(1, 3), cutoff = rep(1 / 3, 3), minNodeSize = 1L,
        oobClass = integer(n), oobVotes = integer(3 * n), proximity = double(n * n),
        importance = double(p), importanceSD = double(1), localImportance = double(1),
        maxNodes = maxNodes, nodeCount = integer(k), nodeState = integer(maxNodes * k),
        splitVar = integer(maxNodes * k), childPair = integer(2 * maxNodes * k),
        nodeClass = integer(maxNodes * k), splitPoint = double(maxNodes * k),
        oobErrorRate = double(4 * k), hasTest = 0L, xTest = 0, testLabel = 0L, nTest = 0L,
        testVotes = double(1), testClass = integer(1), testLabelled = 0L, proxTest = double(1),
        testErrorRate = double(1), keptInBag = integer(1), splitGain = double(maxNodes * k),
        condMaxSplits = 0L, lastGroupCode = integer(1), lastPermutedX = double(1),
        condVarMask = integer(p * p))
check("classification node counts", trees$nodeCount, r$nodeCount)
used <- unlist(lapply(seq_len(k), function(t) (t - 1L) * maxNodes + seq_len(r$nodeCount[t])))
check("classification node states", trees$nodeState, r$nodeState[used])
check("classification node classes", trees$nodeClass, r$nodeClass[used])
split <- r$nodeState[used] != -1L
check("classification split points", trees$splitPoint[split], r$splitPoint[used][split])
check("classification out-of-bag votes", out$oobVotes, r$oobVotes)
# A block's result is the combination of that block: its vote ties are drawn
# from the tie stream, not the block's. Classes agree wherever the vote rule
# needs no draw, and the error after the last tree is that of its classes.
votes <- matrix(r$oobVotes, 3L)
counted <- colSums(votes) > 0
untied <- counted & apply(votes, 2L, function(v) sum(v == max(v)) == 1L)
check("classification untied out-of-bag classes", out$oobClass[untied], r$oobClass[untied])
check("classification out-of-bag error", out$oobErrorRate[4L * (k - 1L) + 1L],
      mean(out$oobClass[counted] != label[counted]))
check("classification gain", out$importance[4L * p + seq_len(p)], r$importance)
check("classification proximity", out$proximity, r$proximity)

if (failures > 0L) quit(status = 1L)
cat("blocks grown inside R equal the trainers on their L'Ecuyer-CMRG streams\n")
