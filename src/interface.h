// The model handle R holds between calls, and its lookup.
#ifndef PARTLIK_INTERFACE_H
#define PARTLIK_INTERFACE_H

#include <RcppEigen.h>

#include <memory>

#include "model.h"
#include "stratified.h"

// Exactly one of the two models is set once cox_new returns.
struct ModelHandle {
  std::unique_ptr<Partlik> unstratified;
  std::unique_ptr<StratifiedPartlik> stratified;
  bool computed = false;
};

ModelHandle* handle_from_xptr(SEXP handle);

#endif
