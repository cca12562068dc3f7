// Replaced as the router's modules land.
