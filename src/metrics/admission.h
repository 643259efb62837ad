// What the metrics endpoint asks of the daemon's connection budget, which
// the gRPC server keeps: the endpoint sits below the server and sees the
// budget only through these two interfaces.
//
// Thread-safe: the endpoint's thread takes and gives slots while the
// server's threads admit connections of their own.
#pragma once

#include <cstddef>
#include <memory>

namespace qnh::metrics {

// The metrics share of one budget.
class EndpointSlots {
 public:
  virtual ~EndpointSlots() = default;
  // The connections the share holds at most.
  virtual size_t MetricsShare() const = 0;
  // A slot for one connection of the endpoint; false when the share is
  // taken (the budget counts the refusal).
  virtual bool TakeSlot() = 0;
  // Gives back a slot TakeSlot gave.
  virtual void GiveSlot() = 0;
};

// The budget of the server that runs now, if any: the endpoint starts
// before the server and stops after it.
class EndpointAdmission {
 public:
  virtual ~EndpointAdmission() = default;
  // Null while no server runs. Holding it keeps the budget alive, so that
  // a connection gives its slot back to the budget it took it from.
  virtual std::shared_ptr<EndpointSlots> Slots() const = 0;
};

}  // namespace qnh::metrics
