-- The collector's measurement table. Load it into the collector's database, for example
--   mysql --user=root collector < db/schema.sql
--
-- MeasurementId comes first and grows with every insert (the export takes the largest);
-- the twelve record columns follow in the collector's insert order, so that stopdate is
-- the sixth column of a row (index 5), where the duplicate check reads it.
-- Every value is a text of at most 19 characters. The binary NO PAD collation makes the
-- server compare stop dates as exact text: neither letter case nor trailing blanks make
-- two dates equal, and every value comes back exactly as it was inserted.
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
    KEY `measurement_stopdate` (`stopdate`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin;
