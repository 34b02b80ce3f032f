// The simulated board (being written).
