# Argument checks shared by the R functions. Every error the package's R code
# raises goes through partlik_stop(), so that each begins "partlik: " and none
# shows the internal call it came from.

partlik_stop <- function(message, ...) {
  if (...length()) message <- sprintf(message, ...)
  stop(paste0("partlik: ", message), call. = FALSE)
}

# One of `choices`, partially matched as match.arg() does; the whole default
# vector means its first entry.
one_of <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1])
  i <- if (is.character(x) && length(x) == 1 && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i))
    partlik_stop("%s must be one of %s", name, paste0("\"", choices, "\"", collapse = ", "))
  choices[i]
}

as_numeric_arg <- function(x, n, name) {
  if (!(is.numeric(x) || is.logical(x)) || length(x) != n)
    partlik_stop("%s must be a numeric vector with one entry per observation (%d)", name, n)
  as.numeric(x)
}

as_matrix_arg <- function(V, n, name) {
  if (is.vector(V) && is.numeric(V)) V <- matrix(V, ncol = 1)
  if (!is.matrix(V) || !(is.numeric(V) || is.logical(V)) || nrow(V) != n)
    partlik_stop("%s must be a numeric matrix with one row per observation (%d)", name, n)
  # Assigning the storage mode copies even a double matrix: convert only others.
  if (!is.double(V)) storage.mode(V) <- "double"
  V
}

# The first observation where `bad` holds, refused with `what` and its number.
refuse_first <- function(bad, what) {
  if (any(bad)) partlik_stop("%s (observation %d)", what, which(bad)[1])
}

model_pointer <- function(model) {
  if (!inherits(model, "partlik")) partlik_stop("model must be a partlik object (see ?partlik)")
  model$pointer
}
