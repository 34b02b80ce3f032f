/*
 * Stands in for the port hardware: constructing an object installs it as the port backend, and
 * destroying it puts the previous backend back, so nested objects must end in reverse order. Reads
 * and writes go into one log, from which the listing and counting methods work out their answers
 * on each call.
 */
#include "tests/support/scripted_ports.h"
#include <cstdio>

ScriptedPorts::ScriptedPorts() {
    previous_ = set_port_backend(this);
}
ScriptedPorts::~ScriptedPorts() {
    set_port_backend(previous_);
}

void ScriptedPorts::push(uint16_t port, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values)
        scripts_[port].push_back(v);
}

void ScriptedPorts::set_default(uint16_t port, uint8_t value) {
    defaults_[port] = value;
}

uint8_t ScriptedPorts::in(uint16_t port) {
    uint8_t v = 0;
    auto s = scripts_.find(port);
    if (s != scripts_.end() && !s->second.empty()) {
        v = s->second.front();
        s->second.pop_front();
    } else {
        auto d = defaults_.find(port);
        if (d != defaults_.end()) v = d->second;
    }
    log.push_back({false, port, v});
    return v;
}

void ScriptedPorts::out(uint16_t port, uint8_t value) {
    // A write is only logged. It touches neither the queue nor the default, so a later read of the
    // port does not return it.
    log.push_back({true, port, value});
}

std::vector<PortAccess> ScriptedPorts::writes() const {
    std::vector<PortAccess> w;
    for (auto &a : log)
        if (a.write) w.push_back(a);
    return w;
}

std::vector<uint8_t> ScriptedPorts::writes_to(uint16_t port) const {
    std::vector<uint8_t> w;
    for (auto &a : log)
        if (a.write && a.port == port) w.push_back(a.value);
    return w;
}

int ScriptedPorts::reads_of(uint16_t port) const {
    int n = 0;
    for (auto &a : log)
        if (!a.write && a.port == port) n++;
    return n;
}

std::string ScriptedPorts::describe() const {
    std::string s;
    char buf[32];
    for (auto &a : log) {
        snprintf(buf, sizeof buf, "%s %03X %02X\n", a.write ? "out" : "in ", a.port, a.value);
        s += buf;
    }
    return s;
}

void script_snapshot(ScriptedPorts &p, uint8_t status, uint8_t intstat, uint8_t seq,
                     uint8_t fifo_flags, uint16_t count) {
    // Each port has a queue of its own, so the order of these pushes does not check the order of
    // the reads; only the log shows that. A count of 0x1234 queues 0x12 for port 0x101 and 0x34
    // for port 0x100.
    p.push(0x104, {status, status});
    p.push(0x106, {seq});
    p.push(0x105, {intstat});
    p.push(0x107, {fifo_flags});
    p.push(0x101, {uint8_t(count >> 8)});
    p.push(0x100, {uint8_t(count & 0xFF)});
}
