#pragma once
// A bad network on loopback, in user space (the test machines' kernels have no netem): a proxy on
// free 127.0.0.1 ports between a client (the agent) and a target (the relay) that delays, jitters,
// drops, reorders and rate-limits what passes through, each direction on its own, and on command
// swallows everything, resets TCP connections or moves UDP flows to a new source port.
//
// One thread does all the work: every socket is non-blocking, and what waits to be delivered sits
// in a queue per direction that the thread releases when it falls due, so bulk transfers pass at
// tens of MB/s. What it holds is bounded: a TCP connection stops being read while too much of it
// waits, and UDP datagrams beyond the queue's room are dropped, as a router would.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velto::test_support {

// One direction of travel.
struct Impairment {
  std::chrono::milliseconds delay{0};   // added one-way delay
  std::chrono::milliseconds jitter{0};  // uniform extra 0..jitter per packet (TCP: order kept)
  double loss = 0;                      // UDP only: fraction of datagrams dropped
  double reorder = 0;                   // UDP only: fraction held back behind later ones
  std::uint64_t rate_bytes_per_s = 0;   // 0: unlimited; otherwise a serialising rate cap
};

class ImpairmentProxy {
 public:
  // Listens on free 127.0.0.1 ports: UDP datagrams go to udp_target, TCP connections to tcp_target
  // ("host:port"; an empty target disables that protocol). seed makes loss, reordering and jitter
  // repeatable. Throws when a target does not parse or a socket cannot be had.
  ImpairmentProxy(std::string udp_target, std::string tcp_target, std::uint64_t seed = 1);
  // Stops and joins the thread, closes every socket.
  ~ImpairmentProxy();
  ImpairmentProxy(const ImpairmentProxy&) = delete;
  ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

  std::string udp_address() const;  // "127.0.0.1:port"; empty when UDP is disabled
  std::string tcp_address() const;

  // Applies to what arrives from now on; what is already on its way keeps its timing.
  void Set(Impairment to_target, Impairment to_client);
  // Both directions, both protocols: UDP datagrams are dropped (those already queued too); TCP
  // bytes are held, and new TCP connections wait before the proxy dials the target, until it ends.
  void Blackhole(bool on);
  // Every open TCP connection is reset (RST) on both sides at once.
  void ResetTcp();
  // Every UDP flow goes on towards the target from a new source port, as after a NAT rebinding;
  // the old port is closed, so the target's answers to it are lost.
  void RebindUdp();

 private:
  class Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace velto::test_support
