// A test double behind the port layer: reads come from per-port scripts (or a
// per-port default once a script runs dry), and every access is logged in
// order, so a test can check exactly which ports were read and written.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>
#include "platform/port.h"

struct PortAccess {
    bool write; // true for outportb
    uint16_t port;
    uint8_t value; // byte written, or byte returned
    bool operator==(const PortAccess &o) const {
        return write == o.write && port == o.port && value == o.value;
    }
};

class ScriptedPorts : public PortBackend {
  public:
    ScriptedPorts();
    ~ScriptedPorts() override;

    // Queue values for successive reads of a port.
    void push(uint16_t port, std::initializer_list<uint8_t> values);
    // Value a port reads when its queue is empty (0 unless set).
    void set_default(uint16_t port, uint8_t value);

    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override;

    std::vector<PortAccess> log;                         // every access, in order
    std::vector<PortAccess> writes() const;              // the writes only
    std::vector<uint8_t> writes_to(uint16_t port) const; // bytes written to one port
    int reads_of(uint16_t port) const;                   // how many times a port was read
    std::string describe() const;                        // the log as text, for failure messages

  private:
    std::map<uint16_t, std::deque<uint8_t>> scripts_;
    std::map<uint16_t, uint8_t> defaults_;
    PortBackend *previous_;
};

// Scripts a complete register snapshot as the phase checker reads it: the
// Status Register once for the wait and once for the snapshot, then the
// Sequence Step, Interrupt Register, FIFO Flags and Transfer Count.
void script_snapshot(ScriptedPorts &p, uint8_t status, uint8_t intstat, uint8_t seq = 0,
                     uint8_t fifo_flags = 0, uint16_t count = 0);
