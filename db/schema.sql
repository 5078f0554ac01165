-- The collector's measurement table. Load it into the collector's database, for example
--   mysql --user=root collector < db/schema.sql
-- A table made by an earlier schema (utf8mb4) is converted by db/convert-table.sql.
--
-- MeasurementId comes first and grows with every insert (the export takes the largest);
-- the twelve record columns follow in the collector's insert order, so that stopdate is
-- the sixth column of a row (index 5), where the duplicate check reads it.
-- Every value is a text of at most 19 bytes, in the character set latin1, which is also the
-- character set of every connection of the collector: one byte is one character and every
-- byte from 1 to 255 is valid, so a value holding any byte the instrument sends (a degree
-- sign 0xB0, line noise) is stored as it came and comes back byte for byte.
-- The binary NO PAD collation makes the server compare values as exact bytes: neither letter
-- case nor trailing blanks make two stop dates equal. The stop date is unique, so that two
-- collections at the same time cannot both store one: the later insert fails.
CREATE TABLE IF NOT EXISTS `measurement` (
    `MeasurementId` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
    `filter` VARCHAR(32) NOT NULL,
    `flowrate` VARCHAR(32) NOT NULL,
    `samplingtime` VARCHAR(32) NOT NULL,
    `stoptime` VARCHAR(32) NOT NULL,
    `stopdate` VARCHAR(32) NOT NULL,
    `standard` VARCHAR(32) NOT NULL,
    `operating` VARCHAR(32) NOT NULL,
    `tam` VARCHAR(32) NOT NULL,
    `tfm` VARCHAR(32) NOT NULL,
    `tim` VARCHAR(32) NOT NULL,
    `pam` VARCHAR(32) NOT NULL,
    `cloggedfilter` VARCHAR(32) NOT NULL,
    UNIQUE KEY `measurement_stopdate` (`stopdate`)
) ENGINE = InnoDB DEFAULT CHARSET = latin1 COLLATE = latin1_nopad_bin;
