// Placeholder until the invite code lands.
