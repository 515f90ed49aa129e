// Placeholder translation unit so the agent library has a source until its modules land.
