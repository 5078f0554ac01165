// One measurement: twelve text fields of at most 19 characters each.
#pragma once

#include "fixed_text.hpp"

using FieldText = FixedText<20>;

struct MeasurementRecord {
    FieldText filter;
    FieldText flowrate;
    FieldText samplingtime;
    FieldText stoptime;
    FieldText stopdate;
    FieldText standard;
    FieldText operating;
    FieldText tam;
    FieldText tfm;
    FieldText tim;
    FieldText pam;
    FieldText cloggedfilter;
};
