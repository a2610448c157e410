# A model for caret's train(): method = thornbeck_caret(). The tuning
# parameter is n_try; any other grow_forest() argument is passed through
# train()'s `...`. Probabilities are the forest's vote shares, importance
# the permutation importance when it was grown, otherwise the split gains.

thornbeck_caret <- function() {
    list(
        label = "thornbeck random forest",
        library = "thornbeck",
        type = c("Classification", "Regression"),
        parameters = data.frame(parameter = "n_try", class = "numeric",
                                label = "Variables tried at each split",
                                stringsAsFactors = FALSE),
        grid = function(x, y, len = NULL, search = "grid") {
            p <- max(1L, ncol(x))
            if (is.null(len)) len <- 3L
            if (search == "grid") {
                values <- unique(pmax(1L, pmin(p, round(seq(2, p, length.out = len)))))
            } else {
                values <- unique(sample.int(p, min(p, len), replace = FALSE))
            }
            data.frame(n_try = sort(as.integer(values)))
        },
        fit = function(x, y, wts, param, lev, last, classProbs, ...) {
            if (!is.null(wts) && any(wts != 1))
                stop_arg("thornbeck_caret() does not take case weights")
            args <- list(...)
            if (is.null(args$importance)) args$importance <- TRUE
            x <- as.data.frame(x)
            do.call(grow_forest, c(list(x = x, y = y, n_try = min(ncol(x), param$n_try)), args))
        },
        predict = function(modelFit, newdata, preProc = NULL, submodels = NULL) {
            p <- predict(modelFit, as.data.frame(newdata))
            if (modelFit$type == "classification") as.character(p) else p
        },
        prob = function(modelFit, newdata, preProc = NULL, submodels = NULL) {
            as.data.frame(predict(modelFit, as.data.frame(newdata), type = "prob"))
        },
        varImp = function(object, ...) {
            imp <- forest_importance(object)
            value <- if (!is.null(imp$permutation)) imp$permutation else imp$gain
            data.frame(Overall = value, row.names = rownames(imp))
        },
        predictors = function(x, ...) x$layout$names,
        levels = function(x) if (x$type == "classification") x$classes else NULL,
        sort = function(x) x[order(x$n_try), , drop = FALSE],
        loop = NULL,
        tags = c("Random Forest", "Ensemble Model", "Bagging", "Implicit Feature Selection"))
}
