// Placeholder until the token store lands.
