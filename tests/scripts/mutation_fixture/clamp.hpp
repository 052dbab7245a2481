#pragma once

// Small integer helpers whose faults the fault-injection script's own test plants.
int Clamp(int value, int low, int high);
bool InRange(int value, int low, int high);
int Halvings(int value);
int Weight(int size);
bool Either(bool a, bool b, bool c);
int Take(int&& value);
