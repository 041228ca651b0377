"""What the child programs and the tests share: imported, never run (the programs are the
files beside this folder)."""
