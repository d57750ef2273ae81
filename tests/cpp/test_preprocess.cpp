// Placeholder replaced below by the preprocessing tests.
#include "check.h"
#include "model.h"

int main() {
  Eigen::VectorXd start(5), event(5), weight(5);
  Eigen::VectorXi status(5);
  start << 0, 0, 2, 1, 2;
  event << 3, 1, 3, 3, 4;
  status << 1, 0, 1, 0, 1;
  weight << 1, 1, 2, 1, 1;
  Partlik m(start, event, status, weight, true);
  CHECK_VEC(m.event_order, (std::vector<int>{1, 2, 0, 3, 4}), 0);
  return check::finish();
}
